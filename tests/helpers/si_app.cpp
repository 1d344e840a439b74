// Test helper: a framework application with only the single-instance plugin on a
// headless backend, logging to standard output. The first start creates $SI_APP_OUT.ready
// once its loop runs; when a later start hands over, it writes "cwd=<dir>" and one
// "arg=<text>" line per argument to $SI_APP_OUT and exits 0. A later start ends during
// the build with status 0.
//
// SIGTERM asks for the exit (status 0), as the application's signal watcher does. With
// $SI_APP_HOLD_EXIT set to a path, an exit requested before that path exists is put off
// (as the application's stop of its backend puts it off): $SI_APP_OUT.exiting is created
// then, and the exit goes ahead once the path exists. $SI_APP_EXIT_WAIT_MS sets how long a
// start waits for an exiting instance to end.
#include <optional>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/headless.h"
#include "logging/log.h"
#include "manifest/manifest.h"

int main() {
  const char* out = std::getenv("SI_APP_OUT");
  if (!out) return 2;
  std::string out_path = out;
  // Before any thread: only the watcher below takes it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  logging::init_logging(std::nullopt);

  auto ctx = manifest::build_context(manifest::embedded_assets());
  if (!ctx) return 3;
  framework::SingleInstanceOptions options;
  if (const char* wait = std::getenv("SI_APP_EXIT_WAIT_MS"))
    options.exit_wait = std::chrono::milliseconds(std::atoll(wait));
  framework::Builder builder;
  builder.plugin(framework::plugins::single_instance(
      [out_path](const framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        {
          std::ofstream f(out_path + ".tmp");
          f << "cwd=" << cwd << "\n";
          for (const auto& a : args) f << "arg=" << a << "\n";
        }
        std::rename((out_path + ".tmp").c_str(), out_path.c_str());
        app.exit(0);
      },
      options));
  builder.backend(framework::HeadlessBackend::create({}));
  builder.setup([out_path, term](const framework::AppHandle& app) {
    std::thread([app, term] {
      int sig = 0;
      if (::sigwait(&term, &sig) == 0) app.exit(0);
    }).detach();
    std::ofstream(out_path + ".ready") << "ready\n";
    return util::Status{};
  });
  auto app = builder.build(std::make_shared<const manifest::Context>(std::move(*ctx)));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().chain().c_str());
    return 4;
  }
  const char* hold = std::getenv("SI_APP_HOLD_EXIT");
  const std::filesystem::path release = hold ? hold : "";
  auto held = std::make_shared<std::atomic<bool>>(false);
  app->run([release, out_path, held](const framework::AppHandle& h, framework::RunEvent& event) {
    if (event.kind() != framework::RunEvent::Kind::ExitRequested || release.empty() ||
        std::filesystem::exists(release))
      return;
    event.prevent_exit();
    if (held->exchange(true)) return;
    std::ofstream(out_path + ".exiting") << "exiting\n";
    std::thread([h, release] {
      while (!std::filesystem::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      h.exit(0);
    }).detach();
  });
}
