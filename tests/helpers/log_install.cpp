// Installs logging the way the application does, for tests of the global install.
//   log_install once   install, log a few records, exit 0
//   log_install twice  install, log, install again (which must stop the process)
// Writes "formatted=N" on standard error: how often the DEBUG record's argument was
// formatted (0 when the filter dropped it before formatting).
#include <atomic>
#include <cstdio>
#include <string_view>

#include "logging/log.h"
#include "platform/paths.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::tests::log_install";

std::atomic<int> formatted{0};

struct Counted {};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted&, fmt::format_context& ctx) const { return fmt::formatter<int>::format(++formatted, ctx); }
};

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "once";
  const auto data_dir = platform::data_dir_no_handle();
  const auto logs_dir = data_dir ? std::optional(*data_dir / "logs") : std::nullopt;
  logging::init_logging(logs_dir);
  if (mode == "twice") {
    LOG_INFO("before the second install");
    logging::init_logging(logs_dir);
    LOG_INFO("after the second install");
    return 0;
  }
  LOG_INFO("started {}", 7);
  LOG_DEBUG("Data directory: {}", Counted{});
  logging::write_external("glib::Gtk", logging::Level::Warn, "library warning");
  std::fprintf(stderr, "formatted=%d\n", formatted.load());
  logging::flush();
  return 0;
}
