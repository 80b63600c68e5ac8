/*
 * Decides whether an Authorization header names a known user with the right password. The header
 * is first decoded and compared with a remembered digest, which is cheap; what that cannot settle
 * goes to bcrypt, and a match there stores the digest for next time. The user map is filled in the
 * constructor and not changed afterwards, so lookups take no lock; the mutex covers just the
 * remembered flag and digest of each user. Callers can run the two steps separately or take both
 * at once.
 */
#include "net/basic_auth.h"

#include <crypt.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace metrics_tee {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Setting bit 0x20 folds ASCII letters to lower case. It is exact when one side holds letters
  // alone, as the scheme name does; '@' and '`' would also compare equal.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The bytes of standard base64 `text`, or nothing when it is not base64.
std::optional<std::string> base64_decode(std::string_view text) {
  // Padded base64 comes in groups of four characters, each of which decodes to three bytes.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // For "YTo=" the decoder reports 3 bytes and there is one '=', which leaves the 2 bytes "a:".
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

// libcrypt's bcrypt, loaded when the first users are: a run without
// basic auth does not map it. Closed at exit.
class Crypt {
 public:
  Crypt() : library_(dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL)) {
    if (library_ == nullptr) return;
    void* const hash = dlsym(library_, "crypt_rn");
    void* const salt = dlsym(library_, "crypt_gensalt_rn");
    // Both pointers are set or neither is, so testing hash() for null also answers for salt().
    if (hash != nullptr && salt != nullptr) {
      // Copies the address bytes because dlsym returns an object pointer, which standard C++ need
      // not let one cast to a function pointer.
      std::memcpy(&hash_, &hash, sizeof hash_);
      std::memcpy(&salt_, &salt, sizeof salt_);
    }
  }
  ~Crypt() {
    if (library_ != nullptr) dlclose(library_);
  }
  Crypt(const Crypt&) = delete;
  Crypt& operator=(const Crypt&) = delete;

  decltype(&crypt_rn) hash() const { return hash_; }
  decltype(&crypt_gensalt_rn) salt() const { return salt_; }

 private:
  void* const library_;
  decltype(&crypt_rn) hash_ = nullptr;
  decltype(&crypt_gensalt_rn) salt_ = nullptr;
};

const Crypt& libcrypt() {
  // Loaded on the first call, and once even if several threads arrive together.
  static const Crypt loaded;
  return loaded;
}

}  // namespace

BasicAuth::BasicAuth(
    const std::vector<std::pair<std::string, std::string>>& users) {
  // 4 is the lowest cost bcrypt accepts.
  unsigned long cost = 4;
  for (const auto& [name, hash] : users) {
    User& user = users_[name];
    user.hash = hash;
    // The cost is the two digits after the version: "$2b$12$..." gives 12. A hash too short for
    // that, or without digits there, makes substr or stoul throw, so hashes should be well formed
    // before they get here.
    cost = std::max(cost, std::stoul(hash.substr(4, 2)));
  }
  if (libcrypt().hash() == nullptr) {
    throw std::runtime_error("cannot load bcrypt from libcrypt.so.1");
  }
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("cannot draw a random key");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt from the system itself.
  if (libcrypt().salt()("$2b$", cost, nullptr, 0, setting, sizeof setting) ==
      nullptr) {
    throw std::runtime_error("cannot make a bcrypt salt");
  }
  // This is a setting without the hash part. Hashing with it yields a longer string, so the length
  // test in matches() fails for any password while the full bcrypt cost is still paid.
  dummy_ = setting;
}

BasicAuth::Digest BasicAuth::digest(std::string_view password) const {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
       out.data(), &length);
  return out;
}

bool BasicAuth::matches(std::string_view password, const std::string& hash) {
  // crypt_rn reads a C string: a password with a NUL in it would be cut.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string text(password);
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_rn takes the version, cost and salt from its
  // start and returns the complete string, or null on failure.
  const char* const result =
      libcrypt().hash()(text.c_str(), hash.c_str(), data.get(), sizeof *data);
  // Equal lengths are established first, so the constant-time comparison stays inside both
  // strings.
  const bool same = result != nullptr && std::strlen(result) == hash.size() &&
                    CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  // The result points into this block, so it must be wiped after the comparison, not before.
  OPENSSL_cleanse(data.get(), sizeof *data);
  return same;
}

BasicAuth::Credentials::~Credentials() {
  OPENSSL_cleanse(password.data(), password.size());
}

BasicAuth::Check BasicAuth::check_remembered(std::string_view authorization,
                                             Credentials& credentials) const {
  constexpr std::string_view kScheme = "basic";
  // Requiring more bytes than the scheme has keeps the index of the following space in range.
  if (authorization.size() <= kScheme.size() ||
      !same_ignoring_case(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return Check::refused;
  }
  std::string_view encoded = authorization.substr(kScheme.size() + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  std::optional<std::string> decoded = base64_decode(encoded);
  if (!decoded) return Check::refused;
  // Split at the first colon: a name cannot contain one but a password can, so "a:b:c" is user a
  // with password "b:c".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return Check::refused;
  }
  credentials.name = decoded->substr(0, colon);
  credentials.password = decoded->substr(colon + 1);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  const auto found = users_.find(credentials.name);
  // An unknown name is not refused here, since a quick answer would give it away; verify() spends
  // a bcrypt on it first.
  if (found == users_.end()) return Check::unverified;
  const Digest given = digest(credentials.password);
  const std::lock_guard<std::mutex> lock(mutex_);
  const User& user = found->second;
  // The flag is tested first because the digest is all zeros until a password has matched. A
  // different digest proves nothing yet, so the answer is left to bcrypt.
  return user.remembered && CRYPTO_memcmp(user.digest.data(), given.data(),
                                          given.size()) == 0
             ? Check::admitted
             : Check::unverified;
}

bool BasicAuth::verify(const Credentials& credentials) const {
  const auto found = users_.find(credentials.name);
  if (found == users_.end()) {
    matches(credentials.password, dummy_);  // as long as a known user takes
    return false;
  }
  const User& user = found->second;
  if (!matches(credentials.password, user.hash)) return false;
  const Digest given = digest(credentials.password);
  // Taken after bcrypt and the digest are done, so a slow check does not hold up other threads.
  // One digest is kept per user, and a later match replaces it.
  const std::lock_guard<std::mutex> lock(mutex_);
  user.digest = given;
  user.remembered = true;
  return true;
}

bool BasicAuth::admits(std::string_view authorization) const {
  Credentials credentials;
  switch (check_remembered(authorization, credentials)) {
    case Check::admitted:
      return true;
    case Check::refused:
      return false;
    case Check::unverified:
      break;
  }
  return verify(credentials);
}

}  // namespace metrics_tee
