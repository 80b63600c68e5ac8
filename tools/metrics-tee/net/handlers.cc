/*
 * Builds the chain of handlers that answers a request. Each layer wraps the next: on the way in it
 * may answer by itself or pass the request on, and on the way out it may change the response by
 * handing the inner handler a callback of its own around `respond`. Since an answer can come later
 * and on another thread, these callbacks own or share what they use. serving_chain fixes the order
 * of the layers.
 */
#include "net/handlers.h"

#include <algorithm>
#include <new>

#include "net/basic_auth.h"
#include "net/content_coding.h"
#include "net/password_checks.h"

namespace metrics_tee {

Response text_response(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::make_shared<const std::string>(text);
  return response;
}

// A later entry of `headers` replaces an earlier one of the same name, since each is looked up
// among those already set.
void add_headers(Response& response, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    auto same = std::find_if(
        response.headers.begin(), response.headers.end(),
        [&name = name](const auto& header) {
          return header.first.size() == name.size() &&
                 std::equal(
                     name.begin(), name.end(), header.first.begin(),
                     [](char a, char b) { return (a | 0x20) == (b | 0x20); });
        });
    if (same != response.headers.end()) {
      same->second = value;
    } else {
      response.headers.emplace_back(name, value);
    }
  }
}

Handler route_handler(std::vector<Route> routes) {
  return [routes = std::move(routes)](const Request& request,
                                      const Respond& respond) {
    // Paths match exactly, and the first route with the path wins.
    const auto route =
        std::find_if(routes.begin(), routes.end(),
                     [&](const Route& r) { return request.path == r.path; });
    if (route == routes.end()) {
      respond(text_response(404, "not found\n"));
      return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      Response refusal = text_response(405, "method not allowed\n");
      refusal.headers.emplace_back("Allow", "GET, HEAD");
      respond(std::move(refusal));
      return;
    }
    Response response;
    // Only the making of the response is guarded. The answer is sent outside the try, so that an
    // exception from `respond` cannot lead to a second answer.
    try {
      response = route->respond(request);
    } catch (...) {
      respond(text_response(500, "cannot make the page\n"));
      return;
    }
    // The snapshot changes from one request to the next, so parts of two
    // cannot be put together: a range is not served, the whole page is.
    response.headers.emplace_back("Accept-Ranges", "none");
    respond(std::move(response));
  };
}

namespace {

// `response` compressed, or the answer that says it cannot be.
Response gzipped(Response response) {
  // Error pages and routes that do not allow compression pass unchanged.
  if (!response.compressible || response.status != 200) return response;
  try {
    response.stream =
        gzip_source(response.stream ? std::move(response.stream)
                                    : text_source(std::move(response.body)));
  } catch (const std::bad_alloc&) {
    // A new response, because `response` may already have lost its stream or body to the failed
    // attempt.
    Response refusal = text_response(503, "out of memory\n");
    refusal.close = true;
    return refusal;
  }
  // The bytes now come from the stream alone.
  response.body.reset();
  response.headers.emplace_back("Content-Encoding", "gzip");
  return response;
}

}  // namespace

Handler compressed(Handler inner) {
  return [inner = std::move(inner)](const Request& request, Respond respond) {
    // Decided before the inner handler runs, so the callback needs nothing from the request.
    if (!accepts_gzip(request.accept_encoding)) {
      inner(request, std::move(respond));
      return;
    }
    inner(request, [respond = std::move(respond)](Response response) {
      respond(gzipped(std::move(response)));
    });
  };
}

Handler authenticated(Handler inner, std::shared_ptr<PasswordChecks> checks) {
  // Shared with the verdicts, which may come after a copy of the chain
  // has gone.
  auto next = std::make_shared<const Handler>(std::move(inner));
  return [next, checks = std::move(checks)](const Request& request,
                                            Respond respond) {
    // The callback holds its own copy of `request`, as the verdict may come after the caller's has
    // gone. Until then neither the route nor the compression has run, so a refused client costs no
    // page.
    checks->check(request.authorization, request.peer,
                  [next, request, respond = std::move(respond)](
                      PasswordChecks::Outcome outcome) {
                    if (outcome == PasswordChecks::Outcome::admitted) {
                      (*next)(request, respond);
                      return;
                    }
                    if (outcome == PasswordChecks::Outcome::busy) {
                      // Not a wrong password: the client may try again.
                      Response busy = text_response(
                          503, "too many password checks waiting\n");
                      busy.headers.emplace_back("Retry-After", "1");
                      respond(std::move(busy));
                      return;
                    }
                    Response refusal = text_response(401, "unauthorized\n");
                    refusal.headers.emplace_back(
                        "WWW-Authenticate", std::string(BasicAuth::kChallenge));
                    respond(std::move(refusal));
                  });
  };
}

Handler with_headers(Handler inner, HeaderList headers) {
  // With nothing to add, the chain is spared a layer.
  if (headers.empty()) return inner;
  auto added = std::make_shared<const HeaderList>(std::move(headers));
  return [inner = std::move(inner), added](const Request& request,
                                           Respond respond) {
    // The list is shared rather than copied for each request, and stays alive for an answer that
    // comes late. A configured header replaces one of the same name set further in, such as
    // Retry-After.
    inner(request, [added, respond = std::move(respond)](Response response) {
      add_headers(response, *added);
      respond(std::move(response));
    });
  };
}

Handler serving_chain(std::vector<Route> routes, HeaderList headers,
                      std::shared_ptr<PasswordChecks> checks) {
  // Built from the inside out: the layer added last sees the request first and the response last.
  // Headers therefore also reach the 401 and 503 answers of the password check, and gzip works
  // only on requests already admitted. Null `checks` leave the authentication layer out.
  Handler handler = compressed(route_handler(std::move(routes)));
  if (checks) handler = authenticated(std::move(handler), std::move(checks));
  return with_headers(std::move(handler), std::move(headers));
}

}  // namespace metrics_tee
