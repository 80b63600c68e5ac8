#include "routes.h"

#include <memory>
#include <string>

#include "live_page.h"

namespace metrics_tee {

namespace {

// The snapshot as `format`, written as it is made.
Response snapshot_response(LiveRun& run, Format format) {
  Response response;
  response.content_type = std::string(format_row(format).content_type);
  response.stream = run.scrape(format);
  return response;
}

Response live_page_response() {
  static const std::shared_ptr<const std::string> html =
      std::make_shared<const std::string>(live_page_html());
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = html;
  return response;
}

}  // namespace

std::vector<Route> live_routes(LiveRun& run) {
  return {
      {"/", [](const Request&) { return live_page_response(); }},
      {"/metrics",
       [&run](const Request&) {
         return snapshot_response(run, Format::prometheus);
       }},
      {"/metrics.json",
       [&run](const Request&) { return snapshot_response(run, Format::json); }},
      {"/status.json",
       [&run](const Request&) {
         Response response;
         response.content_type = "application/json";
         response.body = std::make_shared<const std::string>(run.status_json());
         return response;
       }},
  };
}

}  // namespace metrics_tee
