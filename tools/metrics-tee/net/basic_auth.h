// HTTP basic authentication against bcrypt hashes.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_BASIC_AUTH_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_BASIC_AUTH_H_

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics_tee {

// Checks the credentials of an Authorization header against the users'
// bcrypt hashes. A password that has matched once is remembered, as a
// keyed digest (HMAC-SHA256 under a key drawn for this object), so that a
// scraper that sends it again costs no bcrypt; the password itself is never
// kept. An unknown user costs a bcrypt of the users' highest cost, so that
// the time of an answer does not tell which users exist. Safe to call from
// several threads.
class BasicAuth {
 public:
  // `users`: name and bcrypt hash ($2a$, $2b$, $2y$). Throws
  // std::runtime_error when no random key or dummy salt can be made.
  explicit BasicAuth(
      const std::vector<std::pair<std::string, std::string>>& users);

  // A user name and password as a request gave them; the password's bytes
  // are wiped when it goes.
  struct Credentials {
    Credentials() = default;
    Credentials(Credentials&&) = default;
    Credentials& operator=(Credentials&&) = default;
    ~Credentials();
    std::string name;
    std::string password;
  };

  // What can be told of an Authorization header without bcrypt.
  enum class Check {
    admitted,    // a user's password, remembered
    refused,     // not Basic credentials
    unverified,  // for verify() to tell
  };

  // Sorts `authorization`, the value of an Authorization header ("Basic
  // BASE64"), without bcrypt; when it is unverified, `credentials` holds
  // what it gave.
  Check check_remembered(std::string_view authorization,
                         Credentials& credentials) const;

  // Whether `credentials` name a user with the right password, by bcrypt
  // (of the highest cost for an unknown user); a password that matches is
  // remembered.
  bool verify(const Credentials& credentials) const;

  // Whether `authorization` names a user with the right password: both of
  // the above, on the caller's thread.
  bool admits(std::string_view authorization) const;

  // The challenge a refusal carries in WWW-Authenticate.
  static constexpr std::string_view kChallenge = "Basic realm=\"metrics-tee\"";

 private:
  using Digest = std::array<unsigned char, 32>;
  struct User {
    std::string hash;
    mutable bool remembered = false;  // under mutex_
    mutable Digest digest{};          // under mutex_
  };

  Digest digest(std::string_view password) const;
  // Whether `password` hashes to `hash` with bcrypt.
  static bool matches(std::string_view password, const std::string& hash);

  std::map<std::string, User, std::less<>> users_;
  std::string dummy_;  // a bcrypt setting that no password matches
  Digest key_{};
  mutable std::mutex mutex_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_BASIC_AUTH_H_
