// The layers a request passes on its way to a route: the configured
// headers, then basic auth, then gzip, each a handler around the next, so
// that a route, or a route with any of its layers, can be asked without a
// socket.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_HANDLERS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_HANDLERS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace metrics_tee {

class PasswordChecks;

// Takes the answer to a request. Called once, on any thread.
using Respond = std::function<void(Response)>;

// Answers a request through `respond`, at once or later (after a password
// check, on another thread). May throw only before it has answered.
using Handler = std::function<void(const Request&, Respond)>;

// Header names and values, as a web configuration lists them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A plain-text answer with `status`: `text` is its whole body.
Response text_response(int status, std::string_view text);

// Sets each of `headers` on `response`, in place of any of the same name.
void add_headers(Response& response, const HeaderList& headers);

// Serves `routes` by path: 404 for a path none serves, 405 with Allow for
// a method other than GET and HEAD, 500 when the route throws.
Handler route_handler(std::vector<Route> routes);

// `inner`, its compressible 200 answers gzip-compressed for a client whose
// Accept-Encoding takes gzip; 503, closing, when no compressor can be had.
Handler compressed(Handler inner);

// `inner` for requests whose credentials `checks` admits; 401 with the
// challenge for the others.
Handler authenticated(Handler inner, std::shared_ptr<PasswordChecks> checks);

// `inner`, with `headers` on every answer, whatever its status.
Handler with_headers(Handler inner, HeaderList headers);

// The whole chain the server serves: headers, then auth when `checks` is
// set, then gzip, then the routes.
Handler serving_chain(std::vector<Route> routes, HeaderList headers,
                      std::shared_ptr<PasswordChecks> checks);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_HANDLERS_H_
