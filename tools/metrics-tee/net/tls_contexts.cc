/*
 * Builds an OpenSSL server context from the configured certificate, key and client CA files, and
 * replaces it when those files change. make() loads the first context and gives no object if that
 * fails. Later, refresh() compares the files' stamps with the set last loaded and the set last
 * refused, and calls load() for one that is neither. load() fills a fresh context and returns null
 * on an error it detects, so a failed renewal leaves the one in use untouched. The mutex guards
 * the context and both sets of stamps; the files are read outside it.
 */
#include "net/tls_contexts.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace metrics_tee {

namespace {

// A certificate, key or CA file longer than this is not one.
constexpr off_t kMaxFileSize = 4 << 20;

// The TLS 1.2 suites served when the configuration names none: ECDHE for
// forward secrecy, with AEAD ciphers only (no CBC, no SHA-1), for ECDSA
// and RSA keys alike.
constexpr const char* kDefaultTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The bytes of the regular file `path`, or nothing with `why` said. The
// file is opened without blocking, so that a FIFO or a device put in its
// place is refused rather than waited on.
std::optional<std::string> read_regular_file(const std::string& path,
                                             std::string& why) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // Stays empty on each refusal below, so that all paths meet at the one close().
  std::optional<std::string> contents;
  struct stat status {};
  // Asked of the open descriptor, not the path, so that the checks hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &status) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
  } else if (status.st_size > kMaxFileSize) {
    why = "larger than 4 MiB";
  } else {
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    // One read may give less than asked: a file of 5000 bytes that yields 4096 first is asked for
    // the other 904 next.
    while (done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);  // cut short if it shrank meanwhile
    contents = std::move(bytes);
  }
  close(fd);
  return contents;
}

// A memory BIO over `bytes`, freed with it.
struct Bio {
  // The BIO reads from the string's own memory without copying it, so `bytes` must outlive this
  // object. The cast to int fits because read_regular_file() stops at 4 MiB.
  explicit Bio(const std::string& bytes)
      : bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {}
  ~Bio() { BIO_free(bio); }
  Bio(const Bio&) = delete;
  Bio& operator=(const Bio&) = delete;
  BIO* const bio;
};

// What OpenSSL said last, and nothing of it left for the next call.
std::string openssl_reason() {
  // The queue gives its oldest error first, so the loop empties it and keeps the newest. An empty
  // queue gives "not loaded", and a code without a text gives its number.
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

// Asks clients for certificates, and verifies them, as `client_auth` says.
void set_client_verification(SSL_CTX* native, ClientAuth client_auth) {
  // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one in; the second flag
  // makes the handshake fail then. With a null callback OpenSSL's own verdict on the chain stands,
  // where accept_any overrides it.
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb verify = nullptr;
  switch (client_auth) {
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
  SSL_CTX_set_verify(native, mode, verify);
}

// Makes the colon-separated list OpenSSL parses: {"X25519", "P-256"} becomes "X25519:P-256".
std::string join(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

}  // namespace

// A file renamed into place shows in the inode, one rewritten in place in its times. The change
// time also shows a rewrite whose modification time was set back.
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
      report_(std::move(report)) {}

std::unique_ptr<TlsContexts> TlsContexts::make(const TlsServerConfig& tls,
                                               const std::string& config_path,
                                               Report report,
                                               std::string& error) {
  std::unique_ptr<TlsContexts> contexts(
      new TlsContexts(tls, config_path, std::move(report)));
  // Stamped before loading: a file replaced during the load then differs from loaded_, and the
  // next refresh() loads again. Stamped afterwards, that replacement would pass for loaded.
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
    // A file not configured, or that stat() cannot reach, keeps its blank stamp, so a file that
    // disappears counts as a change too.
    if (files[i]->empty() || stat(files[i]->c_str(), &status) != 0) continue;
    stamps[i] = {status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                 status.st_ctim};
  }
  return stamps;
}

std::shared_ptr<TlsContexts::Context> TlsContexts::load(
    std::string& error) const {
  const std::string where = config_path_ + ": tls_server_config.";
  // Errors left on this thread by other OpenSSL calls would otherwise turn up in openssl_reason()
  // as the cause of a failure here.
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
  // This list does not touch TLS 1.3, whose suites are set apart above.
  const std::string suites = tls_.cipher_suites.empty()
                                 ? std::string(kDefaultTls12Suites)
                                 : join(tls_.cipher_suites);
  if (SSL_CTX_set_cipher_list(native, suites.c_str()) != 1) {
    error = where + "cipher_suites: " + openssl_reason();
    return nullptr;
  }
  if (!tls_.curves.empty() &&
      SSL_CTX_set1_groups_list(native, join(tls_.curves).c_str()) != 1) {
    error = where + "curve_preferences: " + openssl_reason();
    return nullptr;
  }
  // The certificate goes in before the key, which OpenSSL then compares with it.
  if (!use_certificate_and_key(native, where, error)) return nullptr;
  if (!tls_.client_ca_file.empty() && !use_client_cas(native, where, error)) {
    return nullptr;
  }
  set_client_verification(native, tls_.client_auth);
  // Sessions resumed under client verification need a context of their own.
  static const unsigned char kSessionContext[] = "metrics-tee";
  // The length leaves out the terminating NUL: 12 - 1 = 11 bytes.
  SSL_CTX_set_session_id_context(native, kSessionContext,
                                 sizeof kSessionContext - 1);
  return context;
}

bool TlsContexts::use_certificate_and_key(SSL_CTX* native,
                                          const std::string& where,
                                          std::string& error) const {
  std::string why;
  const std::optional<std::string> cert =
      read_regular_file(tls_.cert_file, why);
  if (!cert) {
    error = where + "cert_file: " + tls_.cert_file + ": " + why;
    return false;
  }
  const Bio chain(*cert);
  // The first certificate in the file must be the server's own; the loop below goes on from there
  // in the same BIO and takes the rest as its chain.
  X509* const leaf =
      PEM_read_bio_X509_AUX(chain.bio, nullptr, nullptr, nullptr);
  // The context takes a reference of its own, so the leaf is freed here on success and failure
  // alike; X509_free() accepts null.
  if (leaf == nullptr || SSL_CTX_use_certificate(native, leaf) != 1) {
    X509_free(leaf);
    const std::string reason = openssl_reason();
    error = where + "cert_file: " + tls_.cert_file + ": not a PEM certificate";
    // OpenSSL's words for that add nothing; others say what else is wrong.
    if (reason != "PEM lib" && reason != "no start line") {
      error += " (" + reason + ")";
    }
    return false;
  }
  X509_free(leaf);
  SSL_CTX_clear_chain_certs(native);
  while (X509* const link =
             PEM_read_bio_X509(chain.bio, nullptr, nullptr, nullptr)) {
    // add0 hands the link over to the context, so it is freed here only when that fails.
    if (SSL_CTX_add0_chain_cert(native, link) != 1) X509_free(link);
  }
  ERR_clear_error();  // the end of the chain reads as "no start line"
  const std::optional<std::string> key = read_regular_file(tls_.key_file, why);
  if (!key) {
    error = where + "key_file: " + tls_.key_file + ": " + why;
    return false;
  }
  const Bio key_bio(*key);
  EVP_PKEY* const pkey =
      PEM_read_bio_PrivateKey(key_bio.bio, nullptr, no_passphrase, nullptr);
  if (pkey == nullptr || SSL_CTX_use_PrivateKey(native, pkey) != 1) {
    EVP_PKEY_free(pkey);
    const std::string reason = openssl_reason();
    error =
        where + "key_file: " + tls_.key_file +
        (reason == "key values mismatch"
             ? " does not match the certificate in " + tls_.cert_file
             : ": not a PEM private key without a passphrase (" + reason + ")");
    return false;
  }
  EVP_PKEY_free(pkey);
  // A key of another type than the certificate, say RSA beside ECDSA, is not compared when it is
  // set, and is caught here.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    error = where + "key_file: " + tls_.key_file +
            " does not match the certificate in " + tls_.cert_file;
    return false;
  }
  return true;
}

// Each CA serves twice: its name goes into the list sent to clients, to help them choose a
// certificate, and the CA itself into the store their chains are verified against.
bool TlsContexts::use_client_cas(SSL_CTX* native, const std::string& where,
                                 std::string& error) const {
  std::string why;
  const std::optional<std::string> cas =
      read_regular_file(tls_.client_ca_file, why);
  if (!cas) {
    error = where + "client_ca_file: " + tls_.client_ca_file + ": " + why;
    return false;
  }
  const Bio bio(*cas);
  STACK_OF(X509_NAME)* const names = sk_X509_NAME_new_null();
  X509_STORE* const store = SSL_CTX_get_cert_store(native);
  int count = 0;
  while (X509* const ca =
             PEM_read_bio_X509(bio.bio, nullptr, nullptr, nullptr)) {
    // A copy, since the subject belongs to `ca`, which is freed at the end of this turn while the
    // list lives on.
    X509_NAME* const name = X509_NAME_dup(X509_get_subject_name(ca));
    if (names != nullptr && name != nullptr &&
        sk_X509_NAME_push(names, name) > 0) {
      ++count;
    } else {
      X509_NAME_free(name);
    }
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
  }
  // No name gathered means the file held no readable certificate. The list is still owned here, so
  // it is freed with its names.
  if (names == nullptr || count == 0) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    error = where + "client_ca_file: " + tls_.client_ca_file +
            ": not a PEM certificate (" + openssl_reason() + ")";
    return false;
  }
  ERR_clear_error();
  // The context owns `names` from here on.
  SSL_CTX_set_client_CA_list(native, names);
  return true;
}

std::shared_ptr<TlsContexts::Context> TlsContexts::current() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets a share of its own, so a connection keeps its context alive after refresh()
  // has put another in place.
  return context_;
}

void TlsContexts::refresh() {
  const Stamps found = stamps();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Without refused_, a bad set of files would be loaded and reported again at each call. If the
    // certificate is replaced before its key, the mismatched pair is refused once; the new key
    // then changes the stamps, and the next call loads both.
    if (found == loaded_ || found == refused_) return;
  }
  std::string error;
  // Loaded without the mutex, so that current() does not wait for file reads and parsing.
  std::shared_ptr<Context> renewed = load(error);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (renewed) {
    context_ = std::move(renewed);
    loaded_ = found;
    refused_ = {};
    // Called with the mutex held, here and below: the report must not call current() or refresh(),
    // which take it too.
    if (report_) {
      report_(config_path_ + ": loaded the renewed certificate " +
              tls_.cert_file);
    }
  } else {
    // loaded_ keeps describing the context still served, so putting the former files back with the
    // same stamps needs no load.
    refused_ = found;
    if (report_) {
      report_(error + "; still serving the certificate loaded before");
    }
  }
}

}  // namespace metrics_tee
