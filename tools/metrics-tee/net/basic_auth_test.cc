#include "net/basic_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "net/basic_auth_testing.h"

namespace metrics_tee {
namespace {

using auth_testing::basic;
using auth_testing::kAliceHash;
using auth_testing::kBobHash;

TEST(BasicAuth, AdmitsOnlyAKnownUserWithTheRightPassword) {
  const BasicAuth auth({{"alice", kAliceHash}, {"bob", kBobHash}});
  const struct {
    std::string authorization;
    bool admitted;
  } cases[] = {
      {basic("alice:secret"), true},
      {basic("bob:other"), true},
      {"basic " + basic("alice:secret").substr(6), true},  // any case
      {basic("alice:secret") + " ", true},
      {basic("alice:Secret"), false},
      {basic("alice:secret "), false},
      {basic("alice:"), false},
      {basic("alice"), false},         // no colon
      {basic("bob:secret"), false},    // another user's password
      {basic("carol:secret"), false},  // no such user
      {basic(":secret"), false},
      {basic("alice:secret").substr(0, 10), false},  // cut base64
      {"Bearer " + basic("alice:secret").substr(6), false},
      {"Basic", false},
      {"Basic ", false},
      {"Basic !!!!", false},
      {"", false},
      {basic(std::string("alice:secret\0x", 14)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    EXPECT_EQ(auth.admits(c.authorization), c.admitted);
  }
}

TEST(BasicAuth, APasswordRememberedStandsOnlyForItself) {
  const BasicAuth auth({{"alice", kAliceHash}, {"bob", kBobHash}});
  ASSERT_TRUE(auth.admits(basic("alice:secret")));
  // Remembered for alice, not for bob, and no other password of alice's
  // passes for it.
  EXPECT_TRUE(auth.admits(basic("alice:secret")));
  EXPECT_FALSE(auth.admits(basic("bob:secret")));
  EXPECT_FALSE(auth.admits(basic("alice:secreT")));
  EXPECT_FALSE(auth.admits(basic("alice:secret2")));
  // A wrong password tried in between forgets nothing right.
  EXPECT_TRUE(auth.admits(basic("alice:secret")));
  EXPECT_TRUE(auth.admits(basic("bob:other")));
  EXPECT_TRUE(auth.admits(basic("alice:secret")));
}

TEST(BasicAuth, EveryHashFlavourIsChecked) {
  // The same password under $2a$, $2b$ and $2y$.
  for (const char* hash :
       {"$2a$04$3mRAoRXmccZdBTp8s25Jr.OzD5jD79jB4pmX/iVYEjSYF0b4oVHfy",
        "$2b$04$3mRAoRXmccZdBTp8s25Jr.OzD5jD79jB4pmX/iVYEjSYF0b4oVHfy",
        kAliceHash}) {
    SCOPED_TRACE(hash);
    const BasicAuth auth({{std::string("alice"), std::string(hash)}});
    EXPECT_TRUE(auth.admits(basic("alice:secret")));
    EXPECT_FALSE(auth.admits(basic("alice:wrong")));
  }
}

}  // namespace
}  // namespace metrics_tee
