// Test helper: a framework application on a headless backend, for the ways the process
// ends. Every run event is written to standard output as it happens (write(2): the
// process ends with _exit).
//   fw_app exit          setup spawns a task that calls exit(7)
//   fw_app restart ...   first image (no $FW_APP_COUNTER file yet): blocks SIGTERM,
//                        ignores SIGUSR1, and a task calls restart(); the first exit
//                        request is put off and a task asks exit(0) again (as the exit
//                        path does while it stops the backend). The exec'd image writes
//                        its arguments and its signal mask and ignored signals to
//                        $FW_APP_COUNTER.report and exits 0.
//   fw_app setup_error   the setup hook fails
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/app.h"
#include "framework/headless.h"
#include "manifest/manifest.h"

namespace {

void say(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string counter = std::getenv("FW_APP_COUNTER") ? std::getenv("FW_APP_COUNTER") : "";

  if (mode == "restart" && !counter.empty() && std::ifstream(counter).good()) {
    std::ofstream report(counter + ".report");
    for (int i = 0; i < argc; ++i) report << "arg=" << argv[i] << "\n";
    report << "SigBlk=" << status_field("SigBlk") << "\n";
    report << "SigIgn=" << status_field("SigIgn") << "\n";
    return 0;
  }

  auto ctx = manifest::build_context(manifest::embedded_assets());
  if (!ctx) return 3;
  framework::Builder builder;
  builder.plugin(framework::plugins::process());
  builder.backend(framework::HeadlessBackend::create({}));
  builder.setup([mode, counter](const framework::AppHandle& app) -> util::Status {
    say("setup");
    if (mode == "exit") app.spawn("exit", [app](std::stop_token) { app.exit(7); });
    if (mode == "restart") {
      std::ofstream(counter) << "1\n";
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      ::signal(SIGUSR1, SIG_IGN);
      app.spawn("restart", [app](std::stop_token) {
        app.restart();
        say("restart returned");  // never
      });
    }
    if (mode == "setup_error") return util::fail(util::Error("settings unreadable").context("state failed"));
    return {};
  });
  auto app = builder.build(std::make_shared<const manifest::Context>(std::move(*ctx)));
  if (!app) return 4;
  int requests = 0;
  app->run([&](const framework::AppHandle& h, framework::RunEvent& ev) {
    switch (ev.kind()) {
      case framework::RunEvent::Kind::Ready:
        say("ready");
        break;
      case framework::RunEvent::Kind::ExitRequested:
        say("exit_requested " + std::to_string(ev.code()));
        if (mode == "restart" && ++requests == 1) {
          ev.prevent_exit();
          h.spawn("stop", [h](std::stop_token) { h.exit(0); });
        }
        break;
      case framework::RunEvent::Kind::Exit:
        say("exit " + std::to_string(ev.code()));
        break;
    }
  });
}
