// Test helper: a framework application with only the single-instance plugin on a
// headless backend. The first start creates $SI_APP_OUT.ready once its loop runs; when a
// later start hands over, it writes "cwd=<dir>" and one "arg=<text>" line per argument
// to $SI_APP_OUT and exits 0. A later start ends during the build with status 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/app.h"
#include "framework/headless.h"
#include "manifest/manifest.h"

int main() {
  const char* out = std::getenv("SI_APP_OUT");
  if (!out) return 2;
  std::string out_path = out;
  auto ctx = manifest::build_context(manifest::embedded_assets());
  if (!ctx) return 3;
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
      }));
  builder.backend(framework::HeadlessBackend::create({}));
  builder.setup([out_path](const framework::AppHandle&) {
    std::ofstream(out_path + ".ready") << "ready\n";
    return util::Status{};
  });
  auto app = builder.build(std::make_shared<const manifest::Context>(std::move(*ctx)));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().chain().c_str());
    return 4;
  }
  app->run(nullptr);
}
