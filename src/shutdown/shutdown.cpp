#include "shutdown/shutdown.h"

#include "logging/log.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::shutdown";
}

namespace shutdown {

void on_run_event(const framework::AppHandle& /*app*/, framework::RunEvent& /*event*/) {}

void on_second_instance(const framework::AppHandle& /*app*/, std::vector<std::string> args, std::string cwd) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += util::quoted(args[i]);
  }
  list += "]";
  LOG_INFO("Single instance triggered from {} with args {}", util::quoted(cwd), list);
}

}  // namespace shutdown
