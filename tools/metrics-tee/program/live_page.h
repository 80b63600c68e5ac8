// The page served at "/" of a live run: one self-contained HTML document,
// with its styles and script inline, that refreshes itself from
// "metrics.json" and "status.json" beside it.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_LIVE_PAGE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_LIVE_PAGE_H_

#include <string_view>

namespace metrics_tee {

// The whole page, UTF-8, to be served as "text/html; charset=utf-8". The
// bytes are static: the view stays valid for the life of the program.
std::string_view live_page_html();

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_LIVE_PAGE_H_
