// The endpoint's web configuration: a YAML file with the keys that
// Prometheus's exporters read (TLS, client certificates, basic auth, extra
// response headers), read and checked before anything is served.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_WEB_CONFIG_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_WEB_CONFIG_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace metrics_tee {

// Which client certificates the server asks for, and what it makes of them.
enum class ClientAuth {
  no_client_cert,               // none asked for
  request_client_cert,          // asked for, not required, not verified
  require_any_client_cert,      // required, not verified
  verify_client_cert_if_given,  // verified against the client CA if sent
  require_and_verify_client_cert,
};

// The TLS protocol versions served: 1.2 and 1.3.
enum class TlsVersion { tls12, tls13 };

struct TlsServerConfig {
  std::string cert_file;       // PEM, the server's certificate (and chain)
  std::string key_file;        // PEM, its private key
  std::string client_ca_file;  // PEM; empty when client_auth verifies none
  ClientAuth client_auth = ClientAuth::no_client_cert;
  TlsVersion min_version = TlsVersion::tls12;
  TlsVersion max_version = TlsVersion::tls13;
  // TLS 1.2 cipher suites by their IANA names (TLS_ECDHE_..._SHA256), in
  // OpenSSL's names; empty for OpenSSL's defaults.
  std::vector<std::string> cipher_suites;
  bool prefer_server_cipher_suites = true;
  // Key exchange groups in OpenSSL's names (P-256, X25519); empty for the
  // defaults.
  std::vector<std::string> curves;
};

struct WebConfig {
  std::string path;                    // the file read, for messages
  std::optional<TlsServerConfig> tls;  // nothing: plain HTTP
  // User name and bcrypt hash; empty: no authentication.
  std::vector<std::pair<std::string, std::string>> users;
  // Sent with every response, names as the file spells them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads the web configuration as read_web_config() does, through the
// module that holds it (metrics-tee-web-config.so, beside the program or
// in the tool's library folder), loaded at the first call. Returns nothing
// with `error` saying why when the module cannot be loaded.
std::optional<WebConfig> load_web_config(const std::string& path,
                                         std::string& error);

// Reads and checks the file at `path`. Defined in the module only. Returns
// nothing with `error` saying "PATH: KEY: what is wrong" (or "PATH: what is
// wrong" for the file as a whole) for a file that cannot be read or is not
// YAML, an unknown key, a value of the wrong kind, a client CA that no
// client_auth_type uses or a type that needs one without it, a header not
// allowed, a hash that is not bcrypt's, or a certificate, key or CA file that
// cannot be read. Whether the key matches its certificate is checked when the
// TLS context is made.
std::optional<WebConfig> read_web_config(const std::string& path,
                                         std::string& error);

// What the module exports: read_web_config(), with C linkage so that it is
// found by name. Returns false with `error` set.
extern "C" bool metrics_tee_read_web_config(const std::string* path,
                                            WebConfig* config,
                                            std::string* error);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_WEB_CONFIG_H_
