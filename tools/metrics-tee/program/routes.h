// What the endpoint of a live run serves, path by path.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_ROUTES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_ROUTES_H_

#include <vector>

#include "http_server.h"
#include "live_run.h"

namespace metrics_tee {

// "/" the live page, "/metrics" the Prometheus text, "/metrics.json" the
// JSON snapshot and "/status.json" the run's counts, all of `run`, which
// must outlive the server that serves them.
std::vector<Route> live_routes(LiveRun& run);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_ROUTES_H_
