// The server's TLS contexts, made from a web configuration's
// tls_server_config, and made again when its files change on disk.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_TLS_CONTEXTS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_TLS_CONTEXTS_H_

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/web_config.h"

namespace metrics_tee {

// Hands each new connection the context to serve it with. The certificate,
// key and client CA files are looked at again when the server says
// (refresh(), once a second, apart from accepting); when one has changed,
// a new context is made from them for the connections after, and a
// renewed set that cannot be made (a key that does not match yet, a file
// half written, one gone or not a regular file) leaves the last good
// context in use and is reported once, until the files change again. Each
// file is opened without blocking and read only if it is a regular file.
class TlsContexts {
 public:
  using Context = boost::asio::ssl::context;
  // Told what went wrong with a renewed set, and when one has been taken.
  using Report = std::function<void(const std::string&)>;

  // Makes the first context from `tls`, read from the configuration file
  // `config_path`. Returns nothing with `error` saying "PATH: KEY: reason"
  // when a file does not load or the key does not match its certificate.
  static std::unique_ptr<TlsContexts> make(const TlsServerConfig& tls,
                                           const std::string& config_path,
                                           Report report, std::string& error);

  // The context for a connection accepted now. Any thread; never reads a
  // file.
  std::shared_ptr<Context> current() const;

  // Looks at the files, and makes a new context when they have changed.
  // Any thread, apart from the accept path: it may take milliseconds.
  void refresh();

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  using Stamps = std::array<Stamp, 3>;  // certificate, key, client CA

  TlsContexts(const TlsServerConfig& tls, std::string config_path,
              Report report);
  Stamps stamps() const;
  // A context from the files as they are now, or null with `error` said.
  std::shared_ptr<Context> load(std::string& error) const;
  // Puts the certificate chain and key in `native`, or says why not in
  // `error`, after `where`.
  bool use_certificate_and_key(SSL_CTX* native, const std::string& where,
                               std::string& error) const;
  // Puts the client CAs in `native` to verify and to name to clients.
  bool use_client_cas(SSL_CTX* native, const std::string& where,
                      std::string& error) const;

  const TlsServerConfig tls_;
  const std::string config_path_;
  const Report report_;
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;  // under mutex_
  Stamps loaded_{};                   // of context_, under mutex_
  Stamps refused_{};  // of the last set that failed, under mutex_
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_TLS_CONTEXTS_H_
