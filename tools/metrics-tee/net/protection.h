// The endpoint's protection as a web configuration file asks for it.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_PROTECTION_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_PROTECTION_H_

#include <functional>
#include <optional>
#include <string>

#include "net/http_server.h"

namespace metrics_tee {

// Reads the web configuration at `path` and makes what it asks for: the
// TLS contexts (the certificate and key loaded, and matched), the basic
// auth users and the headers. Returns nothing with `error` saying "PATH:
// KEY: reason" when the file is not valid. `report` is told, later, of
// certificates renewed on disk and of renewals that failed.
std::optional<Protection> read_protection(
    const std::string& path, std::function<void(const std::string&)> report,
    std::string& error);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_PROTECTION_H_
