/*
 * Builds the table of paths and handlers through which a live run is read over HTTP. The handlers
 * for snapshots, counts and readiness hold a reference to the run and ask it afresh for each
 * request. A scrape of /metrics first goes through content negotiation, which picks one of two
 * formats before the run is asked for its snapshot stream. The live page is the exception, as its
 * text is built once and shared between answers.
 */
#include "program/routes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/content_coding.h"
#include "program/live_page.h"

namespace metrics_tee {

namespace {

// The snapshot as `format`, written as the client takes it; `vary` names
// the request headers that chose it.
Response snapshot_response(LiveRun& run, Format format, const char* vary) {
  Response response;
  response.content_type = std::string(format_row(format).content_type);
  response.stream = run.scrape(format);
  response.compressible = true;
  response.headers.emplace_back("Vary", vary);
  return response;
}

// What `format`'s row offers, as content negotiation reads it: its
// versions, and UTF-8, the only charset the tool writes.
MediaOffer offer_of(Format format) {
  const MediaOffered& offered = format_row(format).offered;
  std::vector<std::string_view> versions;
  for (const std::string_view version : offered.versions) {
    // A blank entry in the row names no version, so it is left out of the offer.
    if (!version.empty()) versions.push_back(version);
  }
  return {offered.type,
          offered.subtype,
          {{"version", std::move(versions)}, {"charset", {"utf-8"}}}};
}

}  // namespace

Format scrape_format(std::string_view accept) {
  static const MediaOffer kText = offer_of(Format::prometheus);
  static const MediaOffer kOpenMetrics = offer_of(Format::openmetrics);
  const std::optional<std::vector<MediaRange>> ranges = parse_accept(accept);
  // An unparsable header and one without ranges both end here, before `ranges` is dereferenced
  // below.
  if (!ranges || ranges->empty()) return Format::prometheus;
  // Strictly greater, so that a tie goes to the Prometheus text: with both formats at q=0.5, 0.5 >
  // 0.5 is false.
  return quality_of(kOpenMetrics, *ranges) > quality_of(kText, *ranges)
             ? Format::openmetrics
             : Format::prometheus;
}

namespace {

Response live_page_response() {
  // Initialized once, even when the first requests come on several threads together; later answers
  // share the string instead of rendering or copying the page again.
  static const std::shared_ptr<const std::string> html =
      std::make_shared<const std::string>(live_page_html());
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = html;
  response.compressible = true;
  response.headers.emplace_back("Vary", "Accept-Encoding");
  return response;
}

// A short plain-text answer, as exporters give their health checks.
Response plain_response(unsigned status, const char* text) {
  Response response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::make_shared<const std::string>(text);
  return response;
}

}  // namespace

std::vector<Route> live_routes(LiveRun& run) {
  return {
      {"/", [](const Request&) { return live_page_response(); }},
      {"/metrics",
       [&run](const Request& request) {
         return snapshot_response(run, scrape_format(request.accept),
                                  "Accept, Accept-Encoding");
       }},
      {"/metrics.json",
       [&run](const Request&) {
         return snapshot_response(run, Format::json, "Accept-Encoding");
       }},
      {"/status.json",
       [&run](const Request&) {
         Response response;
         response.content_type = "application/json";
         response.body = std::make_shared<const std::string>(run.status_json());
         return response;
       }},
      {"/-/healthy",
       [](const Request&) {
         // The run is not asked, so this answers 200 even while "/-/ready" still gives 503.
         return plain_response(200, "metrics-tee is healthy.\n");
       }},
      {"/-/ready",
       [&run](const Request&) {
         return run.ready()
                    ? plain_response(200, "metrics-tee is ready.\n")
                    : plain_response(503, "metrics-tee is not ready.\n");
       }},
  };
}

}  // namespace metrics_tee
