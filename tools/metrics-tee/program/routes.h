// What the endpoint of a live run serves, path by path.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_ROUTES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_ROUTES_H_

#include <string_view>
#include <vector>

#include "exposition/formats.h"
#include "net/http_server.h"
#include "program/live_run.h"

namespace metrics_tee {

// The format a scrape of /metrics whose Accept header is `accept` gets:
// OpenMetrics when the header ranks it above the Prometheus text format,
// which is the answer to anything else, an unparsable header included.
Format scrape_format(std::string_view accept);

// "/" the live page, "/metrics" the Prometheus text or OpenMetrics as the
// client's Accept header asks, "/metrics.json" the JSON snapshot and
// "/status.json" the run's counts, all of `run`, which must outlive the
// server that serves them. All but the counts go gzip-compressed to a
// client that takes it. "/-/healthy" answers 200 while the server runs;
// "/-/ready" 200 once the run is ready (LiveRun::ready()), 503 before.
std::vector<Route> live_routes(LiveRun& run);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_ROUTES_H_
