#include "net/http_wire.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string_view>

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A request may carry no body; one announced as larger is refused.
constexpr std::uint64_t kMaxBody = 4096;

// The Date header's value for now, in the IMF-fixdate form, whatever the
// locale.
std::string http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The path and query of a request target: a client may send the
// absolute form (http://host/path), which a server must take.
beast::string_view origin_form(beast::string_view target) {
  for (const beast::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        !beast::iequals(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    const beast::string_view rest = target.substr(scheme.size());
    // Without a path the target is "/", whose query no route reads.
    const std::size_t end = rest.find_first_of("/?");
    if (end == beast::string_view::npos || rest[end] == '?') return "/";
    return rest.substr(end);
  }
  return target;
}

// A list header's value: a client may send it on several lines, which
// together make one list.
std::string list_value(const RequestHead& head, http::field field) {
  std::string value;
  const auto [first, last] = head.equal_range(field);
  for (auto line = first; line != last; ++line) {
    if (!value.empty()) value += ", ";
    value += std::string_view(line->value().data(), line->value().size());
  }
  return value;
}

std::string text_of(beast::string_view view) {
  return std::string(view.data(), view.size());
}

}  // namespace

std::optional<Refusal> refusal_of(const RequestHead& head,
                                  std::uint64_t length) {
  const std::size_t hosts = head.count(http::field::host);
  if (head.count(http::field::transfer_encoding) > 0 || hosts > 1 ||
      (hosts == 0 && head.version() != 10)) {
    return Refusal{400, "bad request\n"};
  }
  if (length > kMaxBody) return Refusal{413, "payload too large\n"};
  return std::nullopt;
}

Request request_of(const RequestHead& head, std::string peer) {
  Request request;
  const beast::string_view target = origin_form(head.target());
  request.path = text_of(target.substr(0, target.find('?')));
  request.method = text_of(head.method_string());
  request.head = head.method() == http::verb::head;
  request.accept = list_value(head, http::field::accept);
  request.accept_encoding = list_value(head, http::field::accept_encoding);
  if (head.count(http::field::authorization) == 1) {
    request.authorization = text_of(head[http::field::authorization]);
  }
  request.peer = std::move(peer);
  return request;
}

std::string response_head(const Response& response, unsigned version, bool keep,
                          std::optional<std::size_t> length) {
  http::response<http::empty_body> reply{
      static_cast<http::status>(response.status), version};
  reply.set(http::field::date, http_date());
  reply.keep_alive(keep);
  if (!response.content_type.empty()) {
    reply.set(http::field::content_type, response.content_type);
  }
  for (const auto& [name, value] : response.headers) reply.set(name, value);
  if (length) {
    reply.content_length(*length);
  } else if (version == 11) {
    reply.chunked(true);
  }
  std::ostringstream text;
  text << reply.base();
  return text.str();
}

}  // namespace metrics_tee
