#include "startup/setup.h"

#include "logging/log.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::startup";
}

namespace startup {

util::Status setup(const framework::AppHandle& /*app*/, std::optional<settings::Backend> /*backend_override*/,
                   bool /*no_open_dashboard*/) {
  LOG_INFO("Setting up Korvane Vantor");
  return {};
}

}  // namespace startup
