/*
 * Tables of texts check the parsers of listen addresses and of push and HTTP URLs, and a short
 * test checks how an address is written back as text. Each row holds an input, whether it should
 * parse, and the parts expected from it. The loops put the input into the trace, so that a failure
 * names its row.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <string>

#include "net/push_client.h"

namespace metrics_tee {
namespace {

TEST(ParseListenAddress, ReadsPortHostAndBracketedIpv6) {
  const struct {
    const char* text;
    bool valid;
    const char* host;
    int port;
  } cases[] = {
      {"9123", true, "127.0.0.1", 9123},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:9123", true, "0.0.0.0", 9123},
      {"localhost:80", true, "localhost", 80},
      {"[::]:9123", true, "::", 9123},
      {"[::1]:0", true, "::1", 0},
      {"65535", true, "127.0.0.1", 65535},
      {"65536", false, "", 0},
      {"", false, "", 0},
      {":9123", false, "", 0},
      {"host:", false, "", 0},
      {"::1:9123", false, "", 0},  // an IPv6 address needs brackets
      {"[::1]9123", false, "", 0},
      {"[]:9123", false, "", 0},
      {"-1", false, "", 0},
      {"12x", false, "", 0},
      {"123456", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> address = parse_listen_address(c.text);
    // ASSERT leaves the test at the first mismatch, so the lines below never read an empty
    // optional; the rows after it are then not tried.
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

// Without the brackets, the port could not be told from the last group of an IPv6 address.
TEST(AddressText, BracketsIpv6) {
  EXPECT_EQ(address_text({"127.0.0.1", 80}), "127.0.0.1:80");
  EXPECT_EQ(address_text({"::1", 9123}), "[::1]:9123");
}

// After /metrics/job/ comes the job, then names and values in pairs: a/instance/db1 passes, while
// a/instance has a name without its value. A port left out means 80 for http and 443 for https,
// but port 0, or a colon without a port, is refused. Bytes outside ASCII must come
// percent-encoded, as in %C3%A9.
TEST(ParsePushUrl, AcceptsGroupingKeysOnly) {
  const struct {
    const char* url;
    bool valid;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:9091/metrics/job/backup", true, "127.0.0.1", 9091,
       "/metrics/job/backup"},
      {"http://gw/metrics/job/a/instance/db1", true, "gw", 80,
       "/metrics/job/a/instance/db1"},
      {"http://[::1]:9091/metrics/job/a", true, "::1", 9091, "/metrics/job/a"},
      {"http://h:1/metrics/job@base64/YQ==/i@base64/Yg==", true, "h", 1,
       "/metrics/job@base64/YQ==/i@base64/Yg=="},
      {"https://h:1/metrics/job/a", true, "h", 1, "/metrics/job/a"},
      {"https://h/metrics/job/a", true, "h", 443, "/metrics/job/a"},
      {"ftp://h/metrics/job/a", false, "", 0, ""},
      {"http://h:1/metrics/job/", false, "", 0, ""},
      {"http://h:1/metrics/job", false, "", 0, ""},
      {"http://h:1/metrics/job/a/instance", false, "", 0, ""},
      {"http://h:1/metrics/job/a//b", false, "", 0, ""},
      {"http://h:1/metrics/job/a?x=1", false, "", 0, ""},
      {"http://h:1/other/job/a", false, "", 0, ""},
      {"http://h:0/metrics/job/a", false, "", 0, ""},
      {"http://h:/metrics/job/a", false, "", 0, ""},
      {"http://:9091/metrics/job/a", false, "", 0, ""},
      {"http://h:9091", false, "", 0, ""},
      {"http://[::1]/metrics/job/a", true, "::1", 80, "/metrics/job/a"},
      {"http://h:1:2/metrics/job/a", false, "", 0, ""},
      {"http://[::1]x/metrics/job/a", false, "", 0, ""},
      // Bytes that would end the request line or start a header.
      {"http://h:1/metrics/job/a\r\nX-Evil: 1", false, "", 0, ""},
      {"http://h:1/metrics/job/a b", false, "", 0, ""},
      {"http://h:1/metrics/job/a\tb", false, "", 0, ""},
      {"http://h:1/metrics/job/\xc3\xa9", false, "", 0, ""},
      {"http://h:1/metrics/job/%C3%A9", true, "h", 1, "/metrics/job/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const std::optional<PushTarget> target = parse_push_url(c.url, error);
    ASSERT_EQ(target.has_value(), c.valid) << error;
    if (!c.valid) {
      // A refusal has to come with a reason, as the caller gets nothing else to show.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(target->url, c.url);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

// The last @ before the path ends the credentials, so alice:s@cret@h gives the password s@cret,
// and an @ in the path is left alone. Escapes are decoded, p%3Aw%25 to p:w%, and a broken one
// refuses the URL. A user name with a colon in it is refused even when escaped, since Basic
// credentials are split at their first colon.
TEST(ParseHttpUrl, TakesCredentialsOutOfTheUrl) {
  const struct {
    const char* url;
    bool valid;
    const char* shown;  // the URL as messages show it
    const char* user;
    const char* password;
  } cases[] = {
      {"https://alice:secret@h/p", true, "https://h/p", "alice", "secret"},
      {"https://alice@h:8443/p", true, "https://h:8443/p", "alice", ""},
      {"https://a%40b:p%3Aw%25@h/p", true, "https://h/p", "a@b", "p:w%"},
      {"https://alice:s@cret@h/p", true, "https://h/p", "alice", "s@cret"},
      {"https://h/p@x", true, "https://h/p@x", "", ""},  // in the path
      {"https://:secret@h/p", false, "", "", ""},
      {"https://alice:bad%zz@h/p", false, "", "", ""},
      {"https://alice:cut%2@h/p", false, "", "", ""},
      {"https://a%3Ab:pw@h/p", false, "", "", ""},  // a colon in the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const std::optional<PushTarget> target =
        parse_http_url(c.url, "URL", error);
    ASSERT_EQ(target.has_value(), c.valid) << error;
    if (!c.valid) {
      EXPECT_EQ(error.find("secret"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(target->tls);
    EXPECT_EQ(target->url, c.shown);
    EXPECT_EQ(target->user, c.user);
    EXPECT_EQ(target->password, c.password);
  }
}

}  // namespace
}  // namespace metrics_tee
