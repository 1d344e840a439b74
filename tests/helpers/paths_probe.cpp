// Test helper: prints how this process resolves the data directory, for runs under
// another uid or with no HOME:
//   no_handle=<path>|(none)
//   get_data_dir=<path>|error: <whole chain>
#include <cstdio>
#include <memory>

#include "framework/app_handle.h"
#include "manifest/manifest.h"
#include "platform/paths.h"

int main() {
  auto ctx = manifest::build_context(manifest::embedded_assets());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().chain().c_str());
    return 1;
  }
  auto app = framework::AppHandle::create(std::make_shared<const manifest::Context>(std::move(*ctx)));
  auto no_handle = platform::data_dir_no_handle();
  std::printf("no_handle=%s\n", no_handle ? no_handle->c_str() : "(none)");
  auto dir = platform::get_data_dir(app);
  if (dir) std::printf("get_data_dir=%s\n", dir->c_str());
  else std::printf("get_data_dir=error: %s\n", dir.error().chain().c_str());
  return 0;
}
