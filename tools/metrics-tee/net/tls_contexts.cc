/*
 * Builds server-side OpenSSL contexts from a TLS configuration and swaps in a new one when the
 * certificate, key or client CA file changes on disk. make() builds the first context and returns
 * null if it cannot; current() later compares the files' stamps and builds again when they differ.
 * Both go through load(), which starts from a new context each time, so a failed attempt leaves
 * the one in use untouched. The state that changes after make() is guarded by mutex_, while load()
 * and stamps() read only constant members and the files.
 */
#include "tls_contexts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string_view>
#include <utility>

namespace metrics_tee {

namespace {

// The shortest time between two looks at the files, so that a burst of connections does not stat
// them for each one.
constexpr std::chrono::seconds kLookEvery{1};

// What OpenSSL said last, and nothing of it left for the next call.
std::string openssl_reason() {
  // The queue gives its oldest error first, so the loop empties it and keeps the most recent code.
  // Zero means the queue is empty, which is why it can also stand for "no error seen".
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "not loaded";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : "error " + std::to_string(last);
}

int version_number(TlsVersion version) {
  return version == TlsVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

// Accepts whatever certificate a client sends: the types that ask for one
// without verifying it.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// A key with a passphrase is refused, rather than asked for on the
// terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// OpenSSL's list setters take names separated by colons: "X25519" and "P-256" become
// "X25519:P-256".
std::string join(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

}  // namespace

// Size and modification time alone would miss a file replaced by one of equal size with its old
// time kept; the inode and the change time tell those apart.
bool TlsContexts::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec &&
         changed.tv_nsec == other.changed.tv_nsec;
}

TlsContexts::TlsContexts(const TlsServerConfig& tls, std::string config_path,
                         Report report)
    : tls_(tls),
      config_path_(std::move(config_path)),
      report_(std::move(report)),
      looked_(std::chrono::steady_clock::now()) {}

std::unique_ptr<TlsContexts> TlsContexts::make(const TlsServerConfig& tls,
                                               const std::string& config_path,
                                               Report report,
                                               std::string& error) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TlsContexts> contexts(
      new TlsContexts(tls, config_path, std::move(report)));
  // Stamped before loading: a file replaced between the two steps then differs from loaded_ at the
  // next look and is loaded again. The other order would record the new stamp against the old
  // contents.
  contexts->loaded_ = contexts->stamps();
  contexts->context_ = contexts->load(error);
  if (!contexts->context_) return nullptr;
  return contexts;
}

TlsContexts::Stamps TlsContexts::stamps() const {
  Stamps stamps{};
  const std::string* const files[] = {&tls_.cert_file, &tls_.key_file,
                                      &tls_.client_ca_file};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    struct stat status {};
    // A file that is not configured or cannot be statted keeps the default stamp, whose size of -1
    // no real file has, not even an empty one.
    if (files[i]->empty() || stat(files[i]->c_str(), &status) != 0) continue;
    stamps[i] = {status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                 status.st_ctim};
  }
  return stamps;
}

std::shared_ptr<TlsContexts::Context> TlsContexts::load(
    std::string& error) const {
  const std::string where = config_path_ + ": tls_server_config.";
  // The error queue belongs to the thread and may hold entries from earlier calls, which
  // openssl_reason() could otherwise report as the cause here.
  ERR_clear_error();
  std::shared_ptr<Context> context;
  try {
    context = std::make_shared<Context>(Context::tls_server);
  } catch (const boost::system::system_error& failure) {
    error = config_path_ + ": cannot make a TLS context (" +
            failure.code().message() + ")";
    return nullptr;
  }
  SSL_CTX* const native = context->native_handle();
  SSL_CTX_set_default_passwd_cb(native, no_passphrase);
  SSL_CTX_set_min_proto_version(native, version_number(tls_.min_version));
  SSL_CTX_set_max_proto_version(native, version_number(tls_.max_version));
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (tls_.prefer_server_cipher_suites) {
    options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  }
  SSL_CTX_set_options(native, options);
  // TLS 1.3's suites in the order the exporters' servers prefer them:
  // AES-128 first, a third faster than AES-256 and as safe for this.
  SSL_CTX_set_ciphersuites(
      native,
      "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
      "TLS_AES_256_GCM_SHA384");
  // This list governs TLS 1.2 only; the TLS 1.3 suites above are set apart from it. An empty
  // configuration leaves OpenSSL's default list.
  if (!tls_.cipher_suites.empty() &&
      SSL_CTX_set_cipher_list(native, join(tls_.cipher_suites).c_str()) != 1) {
    error = where + "cipher_suites: " + openssl_reason();
    return nullptr;
  }
  if (!tls_.curves.empty() &&
      SSL_CTX_set1_groups_list(native, join(tls_.curves).c_str()) != 1) {
    error = where + "curve_preferences: " + openssl_reason();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(native, tls_.cert_file.c_str()) != 1) {
    // Read once and kept, since openssl_reason() empties the queue and a second call would say
    // "not loaded".
    const std::string reason = openssl_reason();
    error = where + "cert_file: " + tls_.cert_file + ": not a PEM certificate";
    // OpenSSL's words for that add nothing; others say what else is wrong.
    if (reason != "PEM lib" && reason != "no start line") {
      error += " (" + reason + ")";
    }
    return nullptr;
  }
  // The certificate must be in the context already: OpenSSL compares the key with it here, which
  // is how a mismatch can be told from an unreadable key.
  if (SSL_CTX_use_PrivateKey_file(native, tls_.key_file.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    const std::string reason = openssl_reason();
    error =
        where + "key_file: " + tls_.key_file +
        (reason == "key values mismatch"
             ? " does not match the certificate in " + tls_.cert_file
             : ": not a PEM private key without a passphrase (" + reason + ")");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    error = where + "key_file: " + tls_.key_file +
            " does not match the certificate in " + tls_.cert_file;
    return nullptr;
  }
  // A null callback leaves OpenSSL's own verdict on the chain in force; accept_any overrides it.
  // Without the FAIL_IF_NO_PEER_CERT flag, a client that sends no certificate still completes the
  // handshake.
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb verify = nullptr;
  switch (tls_.client_auth) {
    case ClientAuth::no_client_cert:
      break;
    case ClientAuth::request_client_cert:
      mode = SSL_VERIFY_PEER;
      verify = accept_any;
      break;
    case ClientAuth::require_any_client_cert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify = accept_any;
      break;
    case ClientAuth::verify_client_cert_if_given:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::require_and_verify_client_cert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  // The file is read twice for two uses: the names are sent to clients as a hint of which
  // certificate to choose, and the verify locations are what chains are checked against.
  if (!tls_.client_ca_file.empty()) {
    STACK_OF(X509_NAME)* const names =
        SSL_load_client_CA_file(tls_.client_ca_file.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(native, tls_.client_ca_file.c_str(),
                                      nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      error = where + "client_ca_file: " + tls_.client_ca_file +
              ": not a PEM certificate (" + openssl_reason() + ")";
      return nullptr;
    }
    // The context takes ownership of `names` here, so only the failure path above frees them.
    SSL_CTX_set_client_CA_list(native, names);
  }
  SSL_CTX_set_verify(native, mode, verify);
  // Sessions resumed under client verification need a context of their own.
  static const unsigned char kSessionContext[] = "metrics-tee";
  // The length leaves out the terminating NUL: 11 bytes.
  SSL_CTX_set_session_id_context(native, kSessionContext,
                                 sizeof kSessionContext - 1);
  return context;
}

std::shared_ptr<TlsContexts::Context> TlsContexts::current() {
  // Held through stamps(), load() and the report, so one thread renews while others wait. The
  // report function must therefore not call current().
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - looked_ < kLookEvery) return context_;
  looked_ = now;
  const Stamps found = stamps();
  // A set that failed is not tried again while its stamps stay the same. If a new certificate
  // arrives before its key, that pair is refused; the key's arrival changes the stamps, and the
  // pair is loaded.
  if (found == loaded_ || found == refused_) return context_;
  std::string error;
  if (std::shared_ptr<Context> renewed = load(error)) {
    // Connections still holding the previous context keep it alive through their shared pointers.
    context_ = std::move(renewed);
    loaded_ = found;
    refused_ = {};
    if (report_) {
      report_(config_path_ + ": loaded the renewed certificate " +
              tls_.cert_file);
    }
  } else {
    // loaded_ stays as it was, still describing the context in use, so putting the old files back
    // unchanged causes no reload.
    refused_ = found;
    if (report_) {
      report_(error + "; still serving the certificate loaded before");
    }
  }
  return context_;
}

}  // namespace metrics_tee
