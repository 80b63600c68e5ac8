#include "program/live_page.h"

namespace metrics_tee {
namespace {

// live_page.html as bytes, generated at build time by live_page.cmake.
constexpr char kLivePage[] = {
#include "live_page_html.inc"
};

}  // namespace

std::string_view live_page_html() { return {kLivePage, sizeof kLivePage}; }

}  // namespace metrics_tee
