// Replies that acknowledge an exit, and requests that come during one, through a real
// control server with the application's own dispatch host (scripted operations). The
// follow-up (the exit request itself) is held by the test, so the window between the reply
// and the exit request stays open for as long as the test looks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "control/server/dispatch.h"
#include "control/server/server_fixture.h"
#include "../ops/ops_world.h"

namespace ctltest {
namespace {

using control::server::AfterReply;

// Holds every follow-up until released.
class HeldFollowUp {
 public:
  control::server::FollowUp fn() {
    return [this](AfterReply) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20s, [this] { return released_; });
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

using ControlExitOrder = ServerTest;

TEST_F(ControlExitOrder, TheExitHasBegunWhenTheAcknowledgementArrivesAndTheExitingAppOpensNothing) {
  struct Case {
    std::string name;
    std::string request;
    std::string acknowledgement;  // the first line that tells the client the app goes
  } cases[] = {
      {"quit", R"({"cmd":"quit"})", R"({"type":"ok","message":"quitting"})"},
      {"update that relaunches", R"({"cmd":"update"})",
       R"({"type":"progress","step":"app_restarting","detail":"restarting to finish the desktop update"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opstest::WorldOptions world_options;
    world_options.python_tree = false;
    opstest::OpsWorld world(world_options);
    // An application of its own holds the state (the state's manager holds world.app).
    framework::AppHandle app = fwtest::handle_with(fwtest::headless());
    ASSERT_TRUE(app.manage(world.state));

    std::vector<std::string> opened;
    control::server::DispatchOps ops;
    ops.open_dashboard = [&opened](std::uint16_t port) { opened.push_back(std::to_string(port)); };
    ops.update = [](AppState&, const control::ops::UpdateGuard&, const control::ops::Progress&) {
      return control::ops::full_update::UpdateReport{{"desktop app updated to 9.9.9"}, false, true};
    };
    ops.startup_enabled = [](bool fallback) { return fallback; };
    const control::server::DispatchHost host = control::server::app_host(app);
    HeldFollowUp follow_up;
    auto o = options([host, ops](const Request& request, const ProgressSink& progress) {
      return control::server::dispatch(host, ops, request, progress);
    });
    o.follow_up = follow_up.fn();
    auto server = start(std::move(o));
    ASSERT_TRUE(server);

    Client client = connect_to(socket_path());
    ASSERT_TRUE(client.fd);
    ASSERT_TRUE(send_bytes(client.fd.get(), c.request + "\n"));
    EXPECT_EQ(read_line(client.fd.get()), c.acknowledgement);
    EXPECT_TRUE(app.exit_begun()) << "the reply went out before the exit began";

    // Meanwhile a request to show the app is refused as exiting; the others are answered.
    EXPECT_EQ(exchange(socket_path(), "{\"cmd\":\"open\"}\n").data,
              R"({"type":"err","message":"the app is exiting","code":"exiting"})" "\n");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(exchange(socket_path(), "{\"cmd\":\"get_startup\"}\n").data, ok_line("on") + "\n");

    follow_up.release();
    server->stop();
  }
}

}  // namespace
}  // namespace ctltest
