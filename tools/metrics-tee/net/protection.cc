/*
 * Turns a web configuration file into the protection the server is given, stopping at the first
 * part that cannot be made. Sections left out leave their pointers null, which means plain HTTP or
 * no authentication.
 */
#include "net/protection.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "net/basic_auth.h"
#include "net/tls_contexts.h"
#include "net/web_config.h"

namespace metrics_tee {

std::optional<Protection> read_protection(
    const std::string& path, std::function<void(const std::string&)> report,
    std::string& error) {
  std::optional<WebConfig> config = load_web_config(path, error);
  if (!config) return std::nullopt;
  Protection protection;
  if (config->tls) {
    std::unique_ptr<TlsContexts> tls =
        TlsContexts::make(*config->tls, path, std::move(report), error);
    if (!tls) return std::nullopt;
    protection.tls = std::move(tls);
  }
  // An empty user list must leave `auth` null, since a set one makes every request need
  // credentials.
  if (!config->users.empty()) {
    try {
      protection.auth = std::make_shared<const BasicAuth>(config->users);
    } catch (const std::runtime_error& failure) {
      error = path + ": basic_auth_users: " + failure.what();
      return std::nullopt;
    }
  }
  protection.headers = std::move(config->headers);
  return protection;
}

}  // namespace metrics_tee
