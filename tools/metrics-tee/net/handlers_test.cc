#include "net/handlers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/basic_auth.h"
#include "net/basic_auth_testing.h"
#include "net/password_checks.h"

namespace metrics_tee {
namespace {

using auth_testing::basic;
using auth_testing::kAliceHash;

// The answer `handler` gives `request`, waited for.
Response ask(const Handler& handler, const Request& request) {
  auto answer = std::make_shared<std::promise<Response>>();
  std::future<Response> answered = answer->get_future();
  handler(request, [answer](Response response) {
    answer->set_value(std::move(response));
  });
  return answered.get();
}

std::string body_of(Response& response) {
  if (response.body) return *response.body;
  std::string text;
  std::string piece;
  while (response.stream && response.stream->next(piece)) text += piece;
  return text;
}

std::optional<std::string> header(const Response& response,
                                  const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

std::vector<Route> routes() {
  return {
      {"/page",
       [](const Request& request) {
         Response response;
         response.content_type = "text/plain";
         response.body = std::make_shared<const std::string>(
             "page for " + request.accept + "\n");
         response.compressible = true;
         return response;
       }},
      {"/broken",
       [](const Request&) -> Response { throw std::runtime_error("no"); }},
  };
}

Request get(const std::string& path) {
  Request request;
  request.path = path;
  request.peer = "192.0.2.1";
  return request;
}

// A route answers without a socket, and each layer does its part: the
// status a path or method gets, gzip only where asked and allowed, the
// configured headers on every answer, whatever its status.
TEST(ServingChain, RoutesStatusesGzipAndHeaders) {
  const Handler chain =
      serving_chain(routes(), {{"X-Frame-Options", "deny"}}, nullptr);
  const struct {
    const char* path;
    const char* method;
    const char* accept_encoding;
    int status;
    const char* body;  // after gunzip when gzipped
    bool gzipped;
  } cases[] = {
      {"/page", "GET", "", 200, "page for text/x\n", false},
      {"/page", "HEAD", "", 200, "page for text/x\n", false},
      {"/page", "GET", "gzip", 200, "page for text/x\n", true},
      {"/page", "GET", "gzip;q=0", 200, "page for text/x\n", false},
      {"/page", "POST", "gzip", 405, "method not allowed\n", false},
      {"/nothing", "GET", "gzip", 404, "not found\n", false},
      {"/broken", "GET", "gzip", 500, "cannot make the page\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                 c.accept_encoding);
    Request request = get(c.path);
    request.method = c.method;
    request.head = request.method == "HEAD";
    request.accept = "text/x";
    request.accept_encoding = c.accept_encoding;
    Response response = ask(chain, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "X-Frame-Options"), "deny");
    EXPECT_EQ(header(response, "Content-Encoding").has_value(), c.gzipped);
    const std::string body = body_of(response);
    EXPECT_EQ(c.gzipped ? gunzip(body) : body, c.body);
    EXPECT_EQ(header(response, "Allow").has_value(), c.status == 405);
  }
}

// Over basic auth: the route is reached only with the right password, and
// a stranger learns nothing of which paths exist.
TEST(ServingChain, AuthComesBeforeTheRoutes) {
  auto checks = std::make_shared<PasswordChecks>(
      std::make_shared<const BasicAuth>(
          std::vector<std::pair<std::string, std::string>>{
              {"alice", kAliceHash}}),
      [](std::function<void()> verdict) { verdict(); }, 1);
  const Handler chain =
      serving_chain(routes(), {{"X-Frame-Options", "deny"}}, checks);
  const struct {
    const char* path;
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {"/page", basic("alice:secret"), 200},
      {"/page", basic("alice:secret"), 200},  // remembered now
      {"/page", basic("alice:wrong"), 401},
      {"/page", std::nullopt, 401},
      {"/page", "Bearer alice:secret", 401},
      {"/nothing", std::nullopt, 401},
      {"/nothing", basic("alice:secret"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.authorization.value_or("-"));
    Request request = get(c.path);
    request.authorization = c.authorization;
    const Response response = ask(chain, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "X-Frame-Options"), "deny");
    EXPECT_EQ(header(response, "WWW-Authenticate").has_value(),
              c.status == 401);
  }
}

TEST(FailureLimit, FiveFailuresThenOneASecond) {
  FailureLimit limit(5, std::chrono::seconds(1), 2);
  const auto start = FailureLimit::Clock::time_point();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(limit.take("a", start));
  }
  EXPECT_FALSE(limit.take("a", start));
  EXPECT_TRUE(limit.take("b", start));  // each address its own bucket
  EXPECT_FALSE(limit.take("a", start + std::chrono::milliseconds(900)));
  EXPECT_TRUE(limit.take("a", start + std::chrono::seconds(1)));
  EXPECT_FALSE(limit.take("a", start + std::chrono::seconds(1)));
  // A check that admitted gives its token back.
  limit.give_back("a", start + std::chrono::seconds(1));
  EXPECT_TRUE(limit.take("a", start + std::chrono::seconds(1)));
  // Full: a third address is let through, not remembered, until the
  // buckets of the others fill again and are forgotten.
  EXPECT_TRUE(limit.take("c", start + std::chrono::seconds(1)));
  EXPECT_TRUE(limit.take("c", start + std::chrono::seconds(1)));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limit.take("d", start + std::chrono::seconds(60)));
  }
  EXPECT_FALSE(limit.take("d", start + std::chrono::seconds(60)));
}

// A remembered password is answered on the caller's thread even while the
// pool is taken by checks of wrong ones; an address over its failures, or
// a check that finds the queue full, is refused at once.
TEST(PasswordChecks, RememberedPasswordsNeverWaitBehindBcrypt) {
  std::mutex mutex;
  std::vector<std::function<void()>> resumed;
  PasswordChecks checks(
      std::make_shared<const BasicAuth>(
          std::vector<std::pair<std::string, std::string>>{
              {"alice", kAliceHash}}),
      [&](std::function<void()> verdict) {
        const std::lock_guard<std::mutex> lock(mutex);
        resumed.push_back(std::move(verdict));
      },
      1, 2);
  using Outcome = PasswordChecks::Outcome;
  std::promise<Outcome> first;
  checks.check(basic("alice:secret"), "10.0.0.1",
               [&](Outcome outcome) { first.set_value(outcome); });
  for (;;) {  // the verdict comes through `resume`
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!resumed.empty()) break;
    }
    std::this_thread::yield();
  }
  resumed.front()();
  EXPECT_EQ(first.get_future().get(), Outcome::admitted);

  // From one address: five wrong passwords are checked, the sixth is
  // refused at once; a full queue answers at once too, as busy rather
  // than refused, so that a right password is not taken for a wrong one.
  int refused_at_once = 0;
  int busy = 0;
  for (int i = 0; i < 6; ++i) {
    checks.check(basic("alice:wrong"), "10.0.0.2", [&](Outcome outcome) {
      EXPECT_NE(outcome, Outcome::admitted);
      ++(outcome == Outcome::busy ? busy : refused_at_once);
    });
  }
  EXPECT_GE(refused_at_once + busy, 1);
  Outcome remembered = Outcome::refused;
  checks.check(basic("alice:secret"), "10.0.0.2",
               [&](Outcome outcome) { remembered = outcome; });
  // On this thread, before any bcrypt is done.
  EXPECT_EQ(remembered, Outcome::admitted);
  checks.stop();
}

// A check that finds the queue full says so, rather than refusing the
// credentials: they may be right, and the client may ask again.
TEST(PasswordChecks, AFullQueueAnswersBusyNotRefused) {
  using Outcome = PasswordChecks::Outcome;
  std::mutex mutex;
  std::condition_variable changed;
  bool in_resume = false;
  bool release = false;
  // The one thread of the pool stays in its first verdict's resume until
  // released, so that the queue behind it fills.
  PasswordChecks checks(
      std::make_shared<const BasicAuth>(
          std::vector<std::pair<std::string, std::string>>{
              {"alice", kAliceHash}}),
      [&](std::function<void()>) {
        std::unique_lock<std::mutex> lock(mutex);
        in_resume = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      },
      1, 2);
  const auto ignore = [](Outcome) {};
  checks.check(basic("alice:secret"), "10.0.0.1", ignore);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return in_resume; });
  }
  checks.check(basic("alice:wrong"), "10.0.0.2", ignore);
  checks.check(basic("alice:wrong"), "10.0.0.3", ignore);
  // Credentials never seen before (the first ones may be remembered by
  // now), from an address that has not failed.
  Outcome fresh = Outcome::admitted;
  checks.check(basic("alice:unseen"), "10.0.0.4",
               [&](Outcome outcome) { fresh = outcome; });
  EXPECT_EQ(fresh, Outcome::busy);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  checks.stop();
}

}  // namespace
}  // namespace metrics_tee
