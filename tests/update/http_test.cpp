/*
 * Exercises update::http::get against RawServer instances whose handlers send scripted bytes, so
 * both sides of an exchange are under the test's control. A Request comes from get_request, is
 * adjusted where a test needs it and is often sent twice, so one server answers both the default
 * and the changed form. Results split in two: a completed exchange is a success with whatever
 * status came back, while a failure carries an error plus the Stage it happened in. Stage::Send
 * covers what goes wrong before the response head, Stage::Body what goes wrong after it.
 */
#include "update/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/test_support.h"
#include "support/test_world.h"
#include "update/raw_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using rawserver::RawServer;
using update::http::Request;
using update::http::Stage;

// Content-Length is computed from the body, so the two cannot disagree. The blank line that ends
// the head follows extra_headers directly, so each header passed there must bring its own CRLF, as
// "Location: /new\r\n" does.
std::string reply(std::string_view status, std::string_view body, std::string_view extra_headers = {}) {
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

Request get_request(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  Request r;
  r.url = url;
  r.total_timeout = timeout;
  return r;
}

// Every network socket of this process is close-on-exec. (libcurl 7.88 also keeps an
// AF_UNIX socket pair of its own without the flag, which we cannot reach; the child
// runner closing every descriptor but 0-2 covers those.)
bool all_sockets_cloexec(int& sockets_seen) {
  // The count is an output because true alone proves little: with no network socket open the
  // function returns true as well. The caller therefore also checks that at least one was seen.
  sockets_seen = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    // The directory stream has a descriptor of its own, which shows up in the listing it is
    // reading.
    if (fd == ::dirfd(dir)) continue;
    struct stat st {};
    // A descriptor that cannot be examined is passed over, not counted as a failure; another
    // thread may close one between the listing and this call.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
      continue;
    ++sockets_seen;
    int flags = ::fcntl(fd, F_GETFD);
    // Here a failed fcntl does count against the result, since the flag could not be confirmed.
    if (flags < 0 || !(flags & FD_CLOEXEC)) ok = false;
  }
  ::closedir(dir);
  return ok;
}

TEST(HttpGet, SendsOnlyDefaultsAndCallerHeadersAndReturnsAnyStatus) {
  RawServer server([](int fd, const std::string&) { rawserver::send_all(fd, reply("404 Not Found", "gone")); });
  auto req = get_request(server.url("/pypi/x/json"));
  // A 404 is still a completed exchange, so the result is a success and the caller has to look at
  // the status itself.
  auto plain = update::http::get(req);
  ASSERT_TRUE(plain) << plain.error().error.chain();
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, "gone");

  req.headers = {"Accept: application/json"};
  ASSERT_TRUE(update::http::get(req));

  // The recorded heads are in request order: index 0 is the request without caller headers, index
  // 1 the one with Accept.
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], ::testing::StartsWith("GET /pypi/x/json HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], Not(HasSubstr("User-Agent")));
  EXPECT_THAT(heads[1], HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(heads[1], Not(HasSubstr("User-Agent")));
}

TEST(HttpGet, LoopbackIgnoresTheProxyVariables) {
  RawServer server([](int fd, const std::string&) { rawserver::send_all(fd, reply("200 OK", "direct")); });
  // Nothing is expected to listen on this port, so a request that went through the proxy would
  // fail instead of returning "direct".
  auto dead = testworld::free_port();
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  // no_proxy names only an unrelated host, so the bypass cannot be credited to the environment; it
  // has to come from the client's treatment of loopback.
  testsupport::ScopedEnv p1("http_proxy", proxy), p2("HTTP_PROXY", proxy), p3("all_proxy", proxy),
      p4("no_proxy", "example.invalid"), p5("NO_PROXY", std::nullopt);
  auto r = update::http::get(get_request(server.url()));
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpGet, StreamsChunksWithCloseOnExecSockets) {
  // Large enough to arrive in more than one piece, which the chunk count below relies on.
  std::string big(300000, 'x');
  RawServer server([&](int fd, const std::string&) { rawserver::send_all(fd, reply("200 OK", big)); });
  auto req = get_request(server.url());
  std::string streamed;
  int chunks = 0;
  bool cloexec = true;
  int sockets = 0;
  req.on_chunk = [&](std::string_view chunk) -> util::Status {
    // The check runs inside the first callback because the transfer's socket is certainly still in
    // use there; after get returns it may be closed.
    if (chunks++ == 0) cloexec = all_sockets_cloexec(sockets);
    streamed += chunk;
    return {};
  };
  auto r = update::http::get(req);
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_TRUE(r->body.empty()) << "a streamed body is not kept";
  EXPECT_EQ(streamed, big);
  EXPECT_GT(chunks, 1);
  EXPECT_GE(sockets, 1);
  EXPECT_TRUE(cloexec) << "a socket without close-on-exec was open during the transfer";

  // A receiver's error ends the request with that error, in the body stage.
  req.on_chunk = [](std::string_view) -> util::Status { return util::fail("disk full"); };
  // The chain must equal the receiver's text exactly, so no context may be wrapped around it.
  auto stopped = update::http::get(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, Stage::Body);
  EXPECT_EQ(stopped.error().error.chain(), "disk full");
}

// With a declared length the excess can be known from the head. Without one the body ends when the
// connection closes, so only counting the received bytes can reveal it. Both ways must give the
// same stage and message.
TEST(HttpGet, BodyCapWithAndWithoutLength) {
  std::string body(5000, 'y');
  struct Case {
    const char* name;
    std::string response;
  } cases[] = {
      {"declared length", reply("200 OK", body)},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    RawServer server([&](int fd, const std::string&) { rawserver::send_all(fd, c.response); });
    auto req = get_request(server.url());
    req.max_body = 1000;
    auto r = update::http::get(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, Stage::Body) << c.name;
    EXPECT_EQ(r.error().error.chain(), "the response body is larger than 1000 bytes") << c.name;

    req.max_body = 5000;  // exactly at the cap is fine
    auto ok = update::http::get(req);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().error.chain();
    EXPECT_EQ(ok->body.size(), 5000u) << c.name;
  }
}

TEST(HttpGet, TimeOutsBeforeAndAfterTheResponseHead) {
  // Nothing ever answers: the send stage times out.
  {
    RawServer silent;
    auto start = std::chrono::steady_clock::now();
    auto r = update::http::get(get_request(silent.url(), 200ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Stage::Send);
    EXPECT_EQ(r.error().error.os_error(), ETIMEDOUT);
    EXPECT_EQ(r.error().error.message(), "Timeout was reached");
    // The lower bound sits a little under the 200 ms limit to allow for timer slack. The upper one
    // is below get_request's 5 s default, so a limit that was ignored would show.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
  }
  // The head arrives, the body stalls: the body stage times out.
  {
    RawServer stall([](int fd, const std::string&) {
      // Promises 100 bytes and sends 7, so the client has a complete head and keeps waiting for
      // the rest.
      rawserver::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"info\"");
      rawserver::hang(fd);
    });
    auto r = update::http::get(get_request(stall.url(), 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Stage::Body);
  }
}

TEST(HttpGet, RedirectsAreFollowedOnlyWhenAsked) {
  RawServer server([](int fd, const std::string& head) {
    // The space after the path makes this match /old as a whole. The follow-up request for /new
    // takes the other branch.
    if (head.rfind("GET /old ", 0) == 0)
      rawserver::send_all(fd, reply("302 Found", "moved", "Location: /new\r\n"));
    else
      rawserver::send_all(fd, reply("200 OK", "new place"));
  });
  auto req = get_request(server.url("/old"));
  auto not_followed = update::http::get(req);
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->body, "moved");

  req.follow_redirects = true;
  auto followed = update::http::get(req);
  ASSERT_TRUE(followed) << followed.error().error.chain();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "new place");
}

TEST(HttpGet, UnusableUrlsFailInTheSendStage) {
  // One text that is no URL, two schemes other than http, and a port that cannot be connected to.
  // Only the stage and a non-empty message are checked, as the wording differs by cause.
  for (const char* url : {"not a url", "file:///etc/hostname", "ftp://127.0.0.1/x", "http://127.0.0.1:0/"}) {
    auto r = update::http::get(get_request(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().stage, Stage::Send) << url;
    EXPECT_FALSE(r.error().error.message().empty()) << url;
  }
  // Connection refused.
  auto port = testworld::free_port();
  auto refused = update::http::get(get_request("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::Send);
  EXPECT_EQ(refused.error().error.message(), "Couldn't connect to server");
}

}  // namespace
