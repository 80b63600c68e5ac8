#include "routes.h"

#include <gtest/gtest.h>

#include <string>

namespace metrics_tee {
namespace {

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

// A format offered by Accept is served with the content type it is chosen
// as: its type, subtype and first version.
TEST(ScrapeFormat, EachOfferMatchesItsContentType) {
  for (const Format format : {Format::prometheus, Format::openmetrics}) {
    const FormatRow& row = format_row(format);
    SCOPED_TRACE(std::string(row.name));
    const std::string type =
        std::string(row.offered.type) + "/" + std::string(row.offered.subtype) +
        "; version=" + std::string(row.offered.versions[0]) + ";";
    EXPECT_EQ(row.content_type.substr(0, type.size()), type);
    EXPECT_EQ(scrape_format(type.substr(0, type.size() - 1)), format);
  }
}

}  // namespace
}  // namespace metrics_tee
