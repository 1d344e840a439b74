#include "control/server/connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include "control/server/server_fixture.h"
#include "logging/log.h"
#include "util/text.h"

namespace ctltest {
namespace {

using control::server::AfterReply;
using control::server::classify_line;
using control::server::MAX_REQUEST_LINE;
using logging::Level;

const std::string STATUS = R"({"cmd":"status"})";

// A request line padded with spaces before its line feed to exactly `total` bytes.
std::string padded_status(size_t total_with_newline) {
  std::string line = STATUS;
  line.append(total_with_newline - line.size() - 1, ' ');
  line += '\n';
  return line;
}

// "= <request>" or "! <reply line>".
std::string classify(std::string_view line) {
  auto c = classify_line(line);
  if (auto* req = std::get_if<Request>(&c)) return "= " + control::protocol::encode_request(*req);
  return "! " + *control::protocol::encode_reply(std::get<Reply>(c));
}

TEST(ControlServerClassify, Table) {
  const std::string too_large = "! " + failed_line("request too large");
  struct Case {
    std::string line, outcome;
  } cases[] = {
      {STATUS + "\n", "= " + STATUS},
      {" \t" + STATUS + "\r\n", "= " + STATUS},
      {STATUS, "= " + STATUS},
      {"", "! " + failed_line("invalid request: EOF while parsing a value at line 1 column 0")},
      {" \r\n", "! " + failed_line("invalid request: EOF while parsing a value at line 1 column 0")},
      {"{\"cmd\":\n", "! " + failed_line("invalid request: EOF while parsing a value at line 1 column 7")},
      {"{\"cmd\":\"reboot\"}\n",
       "! " + failed_line("invalid request: unknown variant `reboot`, expected one of `open`, `get_backend`, "
                          "`set_backend`, `get_channel`, `set_channel`, `get_startup`, `set_startup`, `update`, "
                          "`check_update`, `restart`, `quit`, `status` at line 1 column 15")},
      {"{\"cmd\":\"set_startup\"}", "! " + failed_line("invalid request: missing field `enable`")},
      // The limit counts the line feed.
      {padded_status(MAX_REQUEST_LINE), "= " + STATUS},
      {padded_status(MAX_REQUEST_LINE + 1), too_large},
      {std::string(MAX_REQUEST_LINE + 1, ' '), too_large},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.outcome) << util::quoted(c.line.substr(0, 60));
}

TEST(ControlServerReplyQueue, OrderCloseAndAbandon) {
  using control::server::ReplyQueue;
  auto queue = std::make_shared<ReplyQueue>();
  ProgressSink sink(queue);
  sink("stop", "stopping the backend");
  control::server::send_progress(sink, "start", "starting the backend");
  EXPECT_TRUE(queue->push(Reply::ok("done")));
  queue->close();
  EXPECT_FALSE(queue->push(Reply::ok("late")));
  sink("late", "dropped");  // a sink kept past the dispatch is harmless

  std::vector<std::string> popped;
  while (auto r = queue->pop()) popped.push_back(*control::protocol::encode_reply(*r));
  EXPECT_EQ(popped, (std::vector<std::string>{
                        R"({"type":"progress","step":"stop","detail":"stopping the backend"})",
                        R"({"type":"progress","step":"start","detail":"starting the backend"})",
                        ok_line("done"),
                    }));

  // A writer that has gone drops what is queued and whatever comes later.
  auto abandoned = std::make_shared<ReplyQueue>();
  EXPECT_TRUE(abandoned->push(Reply::ok("queued")));
  abandoned->abandon();
  EXPECT_FALSE(abandoned->push(Reply::ok("later")));
  EXPECT_FALSE(abandoned->pop().has_value());
}

using ControlServerConnection = ServerTest;

TEST_F(ControlServerConnection, LineLimitsOverTheSocket) {
  logging::testing::Capture cap;
  EchoDispatch echo;
  auto server = start(options(echo.fn()));
  ASSERT_TRUE(server);

  // 65,536 bytes with the line feed: decoded and answered.
  auto r = exchange(socket_path(), padded_status(MAX_REQUEST_LINE));
  EXPECT_EQ(r.data, ok_line(STATUS) + "\n");
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(*echo.calls, 1);

  // One byte more: too large, written directly; the rest is never read (the close with
  // unread bytes may reach us as a reset).
  r = exchange(socket_path(), padded_status(MAX_REQUEST_LINE + 1) + STATUS + "\n");
  EXPECT_EQ(r.data, failed_line("request too large") + "\n");
  EXPECT_TRUE(r.ended());

  // The read limit cuts a two-byte character: a read failure, not "too large".
  std::string cut = STATUS + std::string(MAX_REQUEST_LINE - STATUS.size(), ' ') + "\xC3\xA9\n";
  r = exchange(socket_path(), cut);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.ended());

  server->stop();
  EXPECT_EQ(*echo.calls, 1);
  EXPECT_EQ(cap.count(Level::Warn), 1u);
  EXPECT_TRUE(cap.contains(Level::Warn, "Control request read failed: stream did not contain valid UTF-8"));
}

TEST_F(ControlServerConnection, ErrorRepliesAndSilentEnds) {
  logging::testing::Capture cap;
  EchoDispatch echo;
  auto server = start(options(echo.fn()));
  ASSERT_TRUE(server);

  struct Case {
    std::string name, sent;
    bool shut_write;
    std::string reply;  // the whole data received
  } cases[] = {
      {"no line feed, then end of sending", STATUS, true, ok_line(STATUS) + "\n"},
      {"empty line", "\n", false,
       failed_line("invalid request: EOF while parsing a value at line 1 column 0") + "\n"},
      {"white space", " \t \r\n", false,
       failed_line("invalid request: EOF while parsing a value at line 1 column 0") + "\n"},
      {"malformed", "{\"cmd\":\"status\",}\n", false,
       failed_line("invalid request: trailing comma at line 1 column 17") + "\n"},
      {"unknown request", "{\"cmd\":\"reboot\"}\n", false,
       failed_line("invalid request: unknown variant `reboot`, expected one of `open`, `get_backend`, "
                   "`set_backend`, `get_channel`, `set_channel`, `get_startup`, `set_startup`, `update`, "
                   "`check_update`, `restart`, `quit`, `status` at line 1 column 15") +
           "\n"},
      {"a second line is never answered", STATUS + "\n" + R"({"cmd":"open"})" + "\n", false, ok_line(STATUS) + "\n"},
      {"connect and close", "", true, ""},
  };
  for (const auto& c : cases) {
    auto r = exchange(socket_path(), c.sent, c.shut_write);
    EXPECT_EQ(r.data, c.reply) << c.name;
    EXPECT_TRUE(r.ended()) << c.name;
  }
  server->stop();
  EXPECT_EQ(*echo.calls, 2);  // the line without line feed and the first of two lines
  EXPECT_TRUE(cap.records().size() == 1 && cap.contains(Level::Info, "Control server listening on"))
      << "only the listening line is logged";

  // Invalid UTF-8: WARN only, no reply.
  server = start(options(echo.fn()));
  ASSERT_TRUE(server);
  cap.clear();
  auto r = exchange(socket_path(), "{\"cmd\":\"st\xFFtus\"}\n");
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.ended());
  server->stop();
  EXPECT_EQ(cap.records().size(), 1u);
  EXPECT_TRUE(cap.contains(Level::Warn, "Control request read failed: stream did not contain valid UTF-8"));
  EXPECT_EQ(*echo.calls, 2);
}

TEST_F(ControlServerConnection, ReadDeadlineIsFixedFromTheStart) {
  logging::testing::Capture cap;
  EchoDispatch echo;
  auto o = options(echo.fn());
  o.read_deadline = 400ms;
  auto server = start(std::move(o));
  ASSERT_TRUE(server);

  // A partial line, then a byte every 100 ms: arriving bytes do not move the deadline.
  // The clock starts before the connect: the server's deadline starts at its accept, which
  // may come before connect_to returns here.
  auto begin = std::chrono::steady_clock::now();
  Client c = connect_to(socket_path());
  ASSERT_TRUE(c.fd);
  ASSERT_TRUE(send_bytes(c.fd.get(), "{\"cmd\""));
  std::atomic<bool> stop_trickle{false};
  std::thread trickle([&] {
    for (int i = 0; i < 15 && !stop_trickle; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!send_bytes(c.fd.get(), " ")) break;
    }
  });
  auto r = read_until_end(c.fd.get(), 5s);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  stop_trickle = true;
  trickle.join();

  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.ended());
  EXPECT_GE(elapsed, 400ms);
  // A deadline that moved with the bytes would end 400 ms after the last one, the
  // fifteenth, so at 1.9 s at the earliest.
  EXPECT_LT(elapsed, 1800ms);
  server->stop();
  EXPECT_TRUE(cap.contains(Level::Warn, "Control request read timed out"));
  EXPECT_EQ(*echo.calls, 0);
}

TEST_F(ControlServerConnection, ProgressStreamsWhileTheOperationRuns) {
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  auto dispatch = [first_seen_future](const Request&, const ProgressSink& progress) {
    progress("stop", "stopping the backend");
    // The client must see the first line while the operation still runs.
    bool seen = first_seen_future.wait_for(5s) == std::future_status::ready;
    progress("start", "starting the backend");
    return DispatchResult{Reply::ok(seen ? "streamed" : "not streamed"), std::nullopt};
  };
  auto server = start(options(dispatch));
  ASSERT_TRUE(server);

  Client c = connect_to(socket_path());
  ASSERT_TRUE(c.fd);
  ASSERT_TRUE(send_bytes(c.fd.get(), R"({"cmd":"restart"})" "\n"));
  EXPECT_EQ(read_line(c.fd.get()), R"({"type":"progress","step":"stop","detail":"stopping the backend"})");
  first_seen.set_value();
  auto r = read_until_end(c.fd.get());
  EXPECT_EQ(split_lines(r.data), (std::vector<std::string>{
                                     R"({"type":"progress","step":"start","detail":"starting the backend"})",
                                     ok_line("streamed"),
                                 }));
  EXPECT_TRUE(r.eof);
}

// Quit and relaunch: the replies have been written and the sending side shut down
// before the follow-up runs. The follow-up looks at the client's socket itself: all of
// the replies and then the end of the stream must already be there.
TEST_F(ControlServerConnection, FollowUpOnlyAfterRepliesAndEndOfStream) {
  struct Case {
    std::string request;
    AfterReply after;
    std::vector<std::string> lines;
    std::string log;
  } cases[] = {
      {R"({"cmd":"quit"})", AfterReply::Quit, {ok_line("quitting")}, "Quit requested via control channel"},
      {R"({"cmd":"update"})",
       AfterReply::Relaunch,
       {R"({"type":"progress","step":"app_restarting","detail":"restarting to finish the desktop update"})",
        ok_line("desktop updated")},
       "Relaunching to apply desktop update (control channel)"},
  };
  for (const auto& c : cases) {
    logging::testing::Capture cap;
    std::atomic<int> client_fd{-1};
    std::promise<Received> seen_at_follow_up;
    std::vector<AfterReply> follow_ups;
    std::mutex mu;

    auto o = options([&](const Request&, const ProgressSink& progress) {
      if (c.after == AfterReply::Relaunch) progress("app_restarting", "restarting to finish the desktop update");
      return DispatchResult{Reply::ok(c.after == AfterReply::Quit ? "quitting" : "desktop updated"), c.after};
    });
    o.follow_up = [&](AfterReply after) {
      {
        std::lock_guard lock(mu);
        follow_ups.push_back(after);
      }
      // Without waiting: whatever is not there yet was not written before the follow-up.
      Received now;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(client_fd.load(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          now.data.append(buf, static_cast<size_t>(n));
          continue;
        }
        now.eof = n == 0;
        break;
      }
      seen_at_follow_up.set_value(std::move(now));
    };
    auto server = start(std::move(o));
    ASSERT_TRUE(server);

    Client client = connect_to(socket_path());
    ASSERT_TRUE(client.fd);
    client_fd = client.fd.get();
    ASSERT_TRUE(send_bytes(client.fd.get(), c.request + "\n"));
    auto future = seen_at_follow_up.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << c.request;
    Received seen = future.get();
    EXPECT_EQ(split_lines(seen.data), c.lines) << c.request;
    EXPECT_TRUE(seen.eof) << c.request;
    server->stop();
    EXPECT_EQ(follow_ups, std::vector<AfterReply>{c.after});
    EXPECT_TRUE(cap.contains(Level::Info, c.log));
  }
}

TEST_F(ControlServerConnection, ClientGoneMidOperationStillFollowsUp) {
  logging::testing::Capture cap;
  std::promise<void> client_gone;
  auto gone = client_gone.get_future().share();
  std::promise<void> started;
  std::promise<AfterReply> followed;
  auto o = options([&, gone](const Request&, const ProgressSink& progress) {
    started.set_value();
    gone.wait();
    for (int i = 0; i < 50; ++i) progress("install", "installing korvane-vantor (Korvane Vantor (beta))");
    return DispatchResult{Reply::ok("quitting"), AfterReply::Quit};
  });
  o.follow_up = [&](AfterReply after) { followed.set_value(after); };
  auto server = start(std::move(o));
  ASSERT_TRUE(server);

  {
    Client c = connect_to(socket_path());
    ASSERT_TRUE(c.fd);
    ASSERT_TRUE(send_bytes(c.fd.get(), R"({"cmd":"quit"})" "\n"));
    started.get_future().wait();
  }
  client_gone.set_value();
  auto f = followed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), AfterReply::Quit);
  server->stop();
  EXPECT_EQ(cap.count(Level::Warn), 0u);
}

// A client that never reads: the progress never waits for it, each reply write gives up
// after the write time-out, the follow-up still happens, and others are served meanwhile.
TEST_F(ControlServerConnection, ClientThatNeverReads) {
  std::promise<std::chrono::steady_clock::duration> dispatch_time;
  std::promise<void> followed;
  auto o = options([&](const Request& request, const ProgressSink& progress) {
    if (request == Request(Request::Status{})) return DispatchResult{Reply::ok("status"), std::nullopt};
    auto begin = std::chrono::steady_clock::now();
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) progress("install", big);  // 4 MiB: far more than the socket holds
    dispatch_time.set_value(std::chrono::steady_clock::now() - begin);
    return DispatchResult{Reply::ok("quitting"), AfterReply::Quit};
  });
  // A writer that waited for the client would take the whole write time-out; queueing
  // takes a few milliseconds, and the margin is wide for a loaded machine.
  o.write_timeout = 2s;
  o.follow_up = [&](AfterReply) { followed.set_value(); };
  auto server = start(std::move(o));
  ASSERT_TRUE(server);

  Client stuck = connect_to(socket_path());
  ASSERT_TRUE(stuck.fd);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_bytes(stuck.fd.get(), R"({"cmd":"update"})" "\n"));

  auto t = dispatch_time.get_future();
  ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
  EXPECT_LT(t.get(), 2s) << "queueing progress must not wait for the client";

  auto r = exchange(socket_path(), STATUS + "\n");
  EXPECT_EQ(r.data, ok_line("status") + "\n");

  auto f = followed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s);
  server->stop();
}

TEST_F(ControlServerConnection, UnencodableReplyBecomesAnError) {
  logging::testing::Capture cap;
  auto server = start(options([](const Request&, const ProgressSink&) {
    control::protocol::StatusReply status;
    status.app_version = "1.1.3";
    status.config_dir = std::filesystem::path("/tmp/cfg\xFF");
    status.logs_dir = "/tmp/logs";
    return DispatchResult{Reply(std::move(status)), std::nullopt};
  }));
  ASSERT_TRUE(server);
  auto r = exchange(socket_path(), STATUS + "\n");
  EXPECT_EQ(r.data, failed_line("path contains invalid UTF-8 characters") + "\n");
  server->stop();
  EXPECT_TRUE(cap.contains(Level::Warn, "Could not encode control reply: path contains invalid UTF-8 characters"));
}

}  // namespace
}  // namespace ctltest
