// What the tests of basic auth share: cheap hashes, and the header a
// client sends.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_BASIC_AUTH_TESTING_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_BASIC_AUTH_TESTING_H_

#include <openssl/evp.h>

#include <string>

namespace metrics_tee::auth_testing {

// "secret" at cost 4 (htpasswd -nbBC 4 alice secret), and "other" at cost
// 5, so that the tests spend little on bcrypt.
inline constexpr char kAliceHash[] =
    "$2y$04$3mRAoRXmccZdBTp8s25Jr.OzD5jD79jB4pmX/iVYEjSYF0b4oVHfy";
inline constexpr char kBobHash[] =
    "$2y$05$.p83UUrkaBcGC3nflt3vhuFo7dgV6L22wRSDg9Dq2YSay7xSoKogW";

// The Authorization header's value for "USER:PASSWORD" `credentials`.
inline std::string basic(const std::string& credentials) {
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(credentials.data()),
      static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

}  // namespace metrics_tee::auth_testing

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_BASIC_AUTH_TESTING_H_
