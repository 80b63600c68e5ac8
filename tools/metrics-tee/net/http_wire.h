// How the server's requests and answers look on the wire: the Request a
// route is asked, made from the head Beast parsed, and the head of an
// answer.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_WIRE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_WIRE_H_

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_server.h"

namespace metrics_tee {

// A request head as Beast parses it: the endpoint reads no body.
using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;

// The answer to a request the transport refuses itself, before any route
// sees it: its status and text.
struct Refusal {
  int status;
  const char* text;
};

// Why `head`, whose body is announced as `length` bytes, is not served:
// more than one Host (or none, in HTTP/1.1), any transfer coding (a body
// framed by one could only be read as a further request), or a body larger
// than a request may carry. Nothing when it is served.
std::optional<Refusal> refusal_of(const RequestHead& head,
                                  std::uint64_t length);

// What a route is asked for `head`, sent from the address `peer`.
Request request_of(const RequestHead& head, std::string peer);

// The head of `response` in HTTP/1.`version` (0 or 1): its status, the
// date, whether the connection is kept, its headers, and its length; when
// `length` is none, chunks in HTTP/1.1 and, in HTTP/1.0, nothing (the end
// of the connection ends the body).
std::string response_head(const Response& response, unsigned version, bool keep,
                          std::optional<std::size_t> length);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_WIRE_H_
