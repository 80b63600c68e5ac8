/*
 * Tests the choice of scrape format and the readiness answers by calling the functions and route
 * handlers directly, with no server or socket. A table of Accept headers pins down the
 * negotiation, and a LiveRun over a small fold is walked from not ready to ready. A last test ties
 * the negotiated offers to the content types in the format rows.
 */
#include "program/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fold/sharded_fold.h"

namespace metrics_tee {
namespace {

// Version 2.0.0 is not on offer, so that row falls back to the Prometheus text although it names
// OpenMetrics. In the last row OpenMetrics 1.0.0 has no q and so counts as 1, which beats the text
// format's 0.5.
TEST(ScrapeFormat, OpenMetricsOnlyWhenItRanksFirst) {
  const struct {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::prometheus},
      {"*/*", Format::prometheus},
      {"not a media range", Format::prometheus},
      {"text/plain;version=0.0.4", Format::prometheus},
      {"application/openmetrics-text", Format::openmetrics},
      {"application/openmetrics-text;version=0.0.1", Format::openmetrics},
      {"application/openmetrics-text;version=2.0.0", Format::prometheus},
      {"application/openmetrics-text;version=1.0.0;charset=UTF-8",
       Format::openmetrics},
      {"text/plain;charset=UTF-8;q=0.9,application/openmetrics-text;q=0.5",
       Format::prometheus},
      {"application/openmetrics-text;version=1.0.0;q=0.5,"
       "text/plain;version=0.0.4;q=0.2",
       Format::openmetrics},
      {"application/openmetrics-text;q=0.5,text/plain;q=0.5",
       Format::prometheus},
      {"text/plain;q=0.9,application/openmetrics-text;q=0.3",
       Format::prometheus},
      // What a Prometheus server sends with every scrape.
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,"
       "*/*;q=0.1",
       Format::openmetrics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(scrape_format(c.accept), c.want);
  }
}

// The answer of `routes` to a GET of `path`: its status and body.
std::pair<int, std::string> get(const std::vector<Route>& routes,
                                const std::string& path) {
  const auto route =
      std::find_if(routes.begin(), routes.end(),
                   [&](const Route& r) { return r.path == path; });
  if (route == routes.end()) return {404, ""};
  Request request;
  request.path = path;
  const Response response = route->respond(request);
  // The body can be null, as it is for an answer given as a stream, and then reads as an empty
  // string.
  return {response.status, response.body ? *response.body : ""};
}

TEST(LiveRoutes, ReadyOnceTheInputHasGivenALineOrEnded) {
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "input ended" : "a line read");
    ShardedFold fold(1);
    // A new run for each pass, since a run made ready by one way could not show that the other
    // works too.
    LiveRun run(fold, /*self_metrics=*/false);
    const std::vector<Route> routes = live_routes(run);
    EXPECT_EQ(get(routes, "/-/healthy").first, 200);
    EXPECT_EQ(get(routes, "/-/ready").first, 503);
    // A report of zero lines is not input, so the run must stay unready after it.
    run.note_lines_read(0);
    EXPECT_EQ(get(routes, "/-/ready").first, 503);
    if (ends) {
      run.note_input_ended();
    } else {
      run.note_lines_read(1);
    }
    EXPECT_EQ(get(routes, "/-/ready").first, 200);
    EXPECT_EQ(get(routes, "/-/healthy").first, 200);
  }
}

// A format offered by Accept is served with the content type it is chosen
// as: its type, subtype and first version.
TEST(ScrapeFormat, EachOfferMatchesItsContentType) {
  for (const Format format : {Format::prometheus, Format::openmetrics}) {
    const FormatRow& row = format_row(format);
    SCOPED_TRACE(std::string(row.name));
    const std::string type =
        std::string(row.offered.type) + "/" + std::string(row.offered.subtype) +
        "; version=" + std::string(row.offered.versions[0]) + ";";
    // The closing ";" is compared too, so that a longer version beginning with the same characters
    // does not pass.
    EXPECT_EQ(row.content_type.substr(0, type.size()), type);
    // Without its last ";" the same text serves as an Accept header.
    EXPECT_EQ(scrape_format(type.substr(0, type.size() - 1)), format);
  }
}

}  // namespace
}  // namespace metrics_tee
