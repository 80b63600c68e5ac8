/*
 * Turns the text of a YAML file into a checked WebConfig, or into one message for the first thing
 * found wrong. read_web_config() loads and parses the text, web_config() hands each section to its
 * own function, and small readers such as text(), texts() and boolean() convert the values. Each
 * is passed the dotted key it is working on and throws Invalid with it, so no partly filled result
 * leaves the parser. File names come out resolved against the configuration's folder, suites and
 * curves in OpenSSL's names. The C function at the end wraps this for callers that look it up by
 * symbol.
 */
#include "net/web_config.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string_view>

namespace metrics_tee {

namespace {

// The headers a configuration may add: those that tell a browser how to
// treat the page, none that could change what the response means.
constexpr std::string_view kAllowedHeaders[] = {
    "Content-Security-Policy",   "X-Frame-Options",
    "X-Content-Type-Options",    "X-XSS-Protection",
    "Strict-Transport-Security",
};

// Matched by exact spelling, case included: "noclientcert" is an unknown type.
constexpr std::pair<std::string_view, ClientAuth> kClientAuthTypes[] = {
    {"NoClientCert", ClientAuth::no_client_cert},
    {"RequestClientCert", ClientAuth::request_client_cert},
    {"RequireAnyClientCert", ClientAuth::require_any_client_cert},
    {"VerifyClientCertIfGiven", ClientAuth::verify_client_cert_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify_client_cert},
};

// The key exchange groups by the configuration's names, in OpenSSL's.
constexpr std::pair<std::string_view, std::string_view> kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// A configuration error at a key: thrown while reading, caught once.
struct Invalid {
  // When empty, read_web_config() leaves the "KEY: " part out of its message.
  std::string key;  // dotted, "tls_server_config.cert_file"; may be empty
  std::string reason;
};

// The sizes are compared first because std::equal takes only the start of `b` and would read past
// its end if `b` were shorter.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 127 may be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty parent stands for the top of the file, so a key there gets no leading dot:
// "basic_auth_users", but "tls_server_config.cert_file" below a section.
std::string join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

// The keys of the mapping `node` at `where`, each checked against `known`.
void check_keys(const YAML::Node& node, const std::string& where,
                std::initializer_list<std::string_view> known) {
  // A null node is refused here too, so callers that accept a section without a value test for
  // that first.
  if (!node.IsMap()) throw Invalid{where, "must be a mapping"};
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) throw Invalid{where, "keys must be text"};
    const std::string key = entry.first.Scalar();
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw Invalid{join(where, key), "unknown key"};
    }
  }
}

// Returns the scalar as written, so an unquoted 123 is the text "123". A key with nothing after it
// is null, not a scalar, and is refused.
std::string text(const YAML::Node& node, const std::string& where) {
  if (!node.IsScalar()) throw Invalid{where, "must be text"};
  return node.Scalar();
}

// decode() reports failure by its result instead of throwing, which lets the error carry the key.
// yaml-cpp also takes yes/no and on/off as booleans.
bool boolean(const YAML::Node& node, const std::string& where) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    throw Invalid{where, "must be true or false"};
  }
  return value;
}

std::vector<std::string> texts(const YAML::Node& node,
                               const std::string& where) {
  // A key without a value counts as an empty list, which for suites and curves means the defaults.
  if (node.IsNull()) return {};
  if (!node.IsSequence()) throw Invalid{where, "must be a list"};
  std::vector<std::string> values;
  for (std::size_t i = 0; i < node.size(); ++i) {
    // The index counts from zero and becomes part of the key, so a bad second suite is reported at
    // "tls_server_config.cipher_suites[1]".
    values.push_back(text(node[i], where + "[" + std::to_string(i) + "]"));
  }
  return values;
}

// A file named in the configuration, relative to the configuration's own
// folder, checked to be a regular file that can be read: opened without
// blocking, so that a FIFO in its place is refused, not waited on.
std::string readable_file(const YAML::Node& node, const std::string& where,
                          const std::string& config_path) {
  std::string name = text(node, where);
  if (name.empty()) throw Invalid{where, "must name a file"};
  if (name.front() != '/') {
    // With the configuration at "/etc/tee/web.yml", "tls/cert.pem" becomes
    // "/etc/tee/tls/cert.pem". A configuration path without a slash leaves the name relative to
    // the working directory.
    const std::size_t slash = config_path.rfind('/');
    if (slash != std::string::npos) {
      name = config_path.substr(0, slash + 1) + name;
    }
  }
  const int fd =
      open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw Invalid{where, name + ": " + std::strerror(errno)};
  struct stat status {};
  // Opening a directory for reading succeeds, so the type has to be checked as well. The answer is
  // kept until after close(), so that the throw below does not leak the descriptor.
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  if (!regular) throw Invalid{where, name + ": not a regular file"};
  return name;
}

TlsVersion version(const YAML::Node& node, const std::string& where) {
  const std::string name = text(node, where);
  if (name == "TLS12") return TlsVersion::tls12;
  if (name == "TLS13") return TlsVersion::tls13;
  // The old versions are known names, so they get a message of their own rather than "unknown
  // version".
  if (name == "TLS10" || name == "TLS11") {
    throw Invalid{where, name + " is not served (use TLS12 or TLS13)"};
  }
  throw Invalid{where, "unknown version '" + name + "' (use TLS12 or TLS13)"};
}

// The TLS 1.2 suites by IANA name, in OpenSSL's names.
std::vector<std::string> cipher_suites(const YAML::Node& node,
                                       const std::string& where) {
  const std::vector<std::string> names = texts(node, where);
  if (names.empty()) return {};
  // This context serves no connection; it exists to list the suites the linked OpenSSL has, and is
  // freed on the throwing paths too.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
      SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context || SSL_CTX_set_cipher_list(context.get(), "ALL") != 1) {
    throw Invalid{where, "cannot list OpenSSL's cipher suites"};
  }
  // The list belongs to `context` and must not be freed or used after it; the names are copied
  // into `suites` before then.
  const STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(context.get());
  std::vector<std::string> suites;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const SSL_CIPHER* found = nullptr;
    for (int k = 0; k < sk_SSL_CIPHER_num(known); ++k) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(known, k);
      // Null for a cipher without a standard name, so it is tested before the comparison.
      const char* standard = SSL_CIPHER_standard_name(cipher);
      // The context's list also holds TLS 1.3 suites, so these are passed over:
      // TLS_AES_128_GCM_SHA256 is refused as no TLS 1.2 suite.
      if (standard != nullptr && names[i] == standard &&
          std::string_view(SSL_CIPHER_get_version(cipher)) != "TLSv1.3") {
        found = cipher;
        break;
      }
    }
    if (found == nullptr) {
      throw Invalid{where + "[" + std::to_string(i) + "]",
                    "unknown TLS 1.2 cipher suite '" + names[i] + "'"};
    }
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is stored as ECDHE-RSA-AES128-GCM-SHA256. The order of
    // the file is kept.
    suites.emplace_back(SSL_CIPHER_get_name(found));
  }
  return suites;
}

// Translates through kCurves, keeping the file's order, so "CurveP256" comes out as "P-256". One
// unknown name fails the whole list.
std::vector<std::string> curves(const YAML::Node& node,
                                const std::string& where) {
  const std::vector<std::string> names = texts(node, where);
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* found = std::find_if(
        std::begin(kCurves), std::end(kCurves),
        [&](const auto& curve) { return curve.first == names[i]; });
    if (found == std::end(kCurves)) {
      throw Invalid{where + "[" + std::to_string(i) + "]",
                    "unknown curve '" + names[i] +
                        "' (use CurveP256, CurveP384, CurveP521 or X25519)"};
    }
    groups.emplace_back(found->second);
  }
  return groups;
}

TlsServerConfig tls_server_config(const YAML::Node& node,
                                  const std::string& path) {
  const std::string where = "tls_server_config";
  // Done before the required keys are looked for, so a misspelt "cert_fle" is reported as unknown
  // rather than as a missing cert_file.
  check_keys(node, where,
             {"cert_file", "key_file", "client_ca_file", "client_auth_type",
              "min_version", "max_version", "cipher_suites",
              "prefer_server_cipher_suites", "curve_preferences"});
  TlsServerConfig tls;
  if (!node["cert_file"]) throw Invalid{join(where, "cert_file"), "missing"};
  if (!node["key_file"]) throw Invalid{join(where, "key_file"), "missing"};
  tls.cert_file =
      readable_file(node["cert_file"], join(where, "cert_file"), path);
  tls.key_file = readable_file(node["key_file"], join(where, "key_file"), path);
  // A node is true when the key is present, even without a value; such a key reaches text() and is
  // refused, while an absent one keeps the default.
  if (const YAML::Node type = node["client_auth_type"]) {
    const std::string name = text(type, join(where, "client_auth_type"));
    const auto* found =
        std::find_if(std::begin(kClientAuthTypes), std::end(kClientAuthTypes),
                     [&](const auto& known) { return known.first == name; });
    if (found == std::end(kClientAuthTypes)) {
      throw Invalid{join(where, "client_auth_type"),
                    "unknown type '" + name + "'"};
    }
    tls.client_auth = found->second;
  }
  // Must follow the reading of client_auth_type. The CA file and a verifying type are accepted
  // only together, so client_ca_file is non-empty exactly when this is true.
  const bool verifies =
      tls.client_auth == ClientAuth::verify_client_cert_if_given ||
      tls.client_auth == ClientAuth::require_and_verify_client_cert;
  if (const YAML::Node ca = node["client_ca_file"]) {
    if (!verifies) {
      throw Invalid{join(where, "client_ca_file"),
                    "set, but client_auth_type verifies no client "
                    "certificate (use VerifyClientCertIfGiven or "
                    "RequireAndVerifyClientCert)"};
    }
    tls.client_ca_file = readable_file(ca, join(where, "client_ca_file"), path);
  } else if (verifies) {
    throw Invalid{join(where, "client_auth_type"),
                  "verifies client certificates, but client_ca_file is not "
                  "set"};
  }
  if (const YAML::Node v = node["min_version"]) {
    tls.min_version = version(v, join(where, "min_version"));
  }
  if (const YAML::Node v = node["max_version"]) {
    tls.max_version = version(v, join(where, "max_version"));
  }
  // Compared after both keys are read, so defaults count: min_version TLS13 alone passes, since
  // the maximum defaults to TLS 1.3, and TLS13 with max_version TLS12 fails. The test relies on
  // TlsVersion listing older versions first.
  if (tls.max_version < tls.min_version) {
    throw Invalid{join(where, "max_version"), "is below min_version"};
  }
  if (const YAML::Node suites = node["cipher_suites"]) {
    tls.cipher_suites = cipher_suites(suites, join(where, "cipher_suites"));
  }
  if (const YAML::Node prefer = node["prefer_server_cipher_suites"]) {
    tls.prefer_server_cipher_suites =
        boolean(prefer, join(where, "prefer_server_cipher_suites"));
  }
  if (const YAML::Node c = node["curve_preferences"]) {
    tls.curves = curves(c, join(where, "curve_preferences"));
  }
  return tls;
}

// A bcrypt hash: $2a$, $2b$ or $2y$, a cost of two digits from 04 to 31,
// and 53 characters of bcrypt's base64.
bool is_bcrypt_hash(std::string_view hash) {
  constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The length is tested first, which makes the fixed indexes below valid. In "$2b$10$..." the
  // letter is at 2, the cost at 4 and 5, and the rest starts at 7, leaving 60 - 7 = 53 characters.
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
      hash[6] != '$' || !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  // For "10" this gives 1 * 10 + 0 = 10, within range; "03" gives 3 and is refused.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31 &&
         hash.substr(7).find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> users(const YAML::Node& node) {
  const std::string where = "basic_auth_users";
  std::vector<std::pair<std::string, std::string>> users;
  if (node.IsNull()) return users;
  if (!node.IsMap()) throw Invalid{where, "must be a mapping"};
  for (const auto& entry : node) {
    const std::string user = text(entry.first, where);
    const std::string key = join(where, user);
    // Basic authentication sends "user:password" and splits it at the first colon, so a name
    // containing one could never match.
    if (user.empty() || user.find(':') != std::string::npos) {
      throw Invalid{key, "a user name must be non-empty and have no colon"};
    }
    const std::string hash = text(entry.second, key);
    if (!is_bcrypt_hash(hash)) {
      // The message names the user but does not repeat the rejected value.
      throw Invalid{key,
                    "not a bcrypt hash ($2a$, $2b$ or $2y$; make one with "
                    "htpasswd -nbBC 10 USER PASSWORD)"};
    }
    users.emplace_back(user, hash);
  }
  return users;
}

std::vector<std::pair<std::string, std::string>> headers(
    const YAML::Node& node) {
  const std::string where = "http_server_config.headers";
  std::vector<std::pair<std::string, std::string>> headers;
  if (node.IsNull()) return headers;
  if (!node.IsMap()) throw Invalid{where, "must be a mapping"};
  for (const auto& entry : node) {
    const std::string name = text(entry.first, where);
    const std::string key = join(where, name);
    // Header names are case-insensitive in HTTP, so "x-frame-options" is allowed; it is stored as
    // the file spells it.
    const bool allowed = std::any_of(
        std::begin(kAllowedHeaders), std::end(kAllowedHeaders),
        [&](std::string_view a) { return same_ignoring_case(a, name); });
    if (!allowed) {
      throw Invalid{key,
                    "not a header that may be set (use "
                    "Content-Security-Policy, X-Frame-Options, "
                    "X-Content-Type-Options, X-XSS-Protection or "
                    "Strict-Transport-Security)"};
    }
    const std::string value = text(entry.second, key);
    // CR or LF would end the header line and let the rest of the value pass as further headers.
    // The length 3 is given because a view made from the bare literal would stop at the NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string::npos) {
      throw Invalid{key, "the value must have no CR, LF or NUL"};
    }
    headers.emplace_back(name, value);
  }
  return headers;
}

WebConfig web_config(const YAML::Node& root, const std::string& path) {
  WebConfig config;
  config.path = path;
  // Has to come before check_keys(), which refuses a null node.
  if (root.IsNull()) return config;  // an empty file: nothing configured
  check_keys(root, "",
             {"tls_server_config", "basic_auth_users", "http_server_config"});
  if (const YAML::Node tls = root["tls_server_config"]) {
    // A section without a value counts as absent and leaves plain HTTP, whereas an empty mapping
    // {} is read and fails for its missing cert_file.
    if (!tls.IsNull()) config.tls = tls_server_config(tls, path);
  }
  if (const YAML::Node u = root["basic_auth_users"]) config.users = users(u);
  if (const YAML::Node http = root["http_server_config"]) {
    if (!http.IsNull()) {
      check_keys(http, "http_server_config", {"headers", "http2"});
      if (const YAML::Node h = http["headers"]) config.headers = headers(h);
      // Only HTTP/1.1 is served: http2 is taken, and means nothing.
      if (const YAML::Node h2 = http["http2"]) {
        // Called only for its check: the result is dropped, but a value that is not a boolean
        // still fails the file.
        boolean(h2, "http_server_config.http2");
      }
    }
  }
  return config;
}

}  // namespace

std::optional<WebConfig> read_web_config(const std::string& path,
                                         std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) {
    error = path + ": cannot read";
    return std::nullopt;
  }
  try {
    // Parsing and checking share one try block, so syntax errors and refused values both end in
    // the handlers below, which set `error` and fall through to the empty return.
    return web_config(YAML::Load(bytes.str()), path);
  } catch (const Invalid& invalid) {
    error = path + ": " + (invalid.key.empty() ? "" : invalid.key + ": ") +
            invalid.reason;
  } catch (const YAML::Exception& failure) {
    // yaml-cpp counts lines and columns from zero, so one is added to each.
    error = path + ": line " + std::to_string(failure.mark.line + 1) +
            ", column " + std::to_string(failure.mark.column + 1) +
            ": not YAML (" + failure.msg + ")";
  }
  return std::nullopt;
}

// web_config_module.cc finds this by its name as a string and calls it through its Reader type.
// The compiler checks neither, so a change to the name or parameters must be made there too.
extern "C" bool metrics_tee_read_web_config(const std::string* path,
                                            WebConfig* config,
                                            std::string* error) {
  try {
    // `config` is assigned only on success and is left as it was on failure.
    std::optional<WebConfig> read = read_web_config(*path, *error);
    if (!read) return false;
    *config = std::move(*read);
    return true;
  } catch (const std::bad_alloc&) {
    *error = *path + ": out of memory";
    return false;
  }
}

}  // namespace metrics_tee
