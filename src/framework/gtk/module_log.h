// Logging inside the gtk module. The module links none of the core library, so its
// records go through GtkBackendInit::log, which the core routes through its own filter
// and sinks. Before the factory has run (or without a log function) records are dropped.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "framework/ui_backend.h"

namespace korvane_gtk {

// The module's own target.
inline constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::gtk";

// Keeps the init object the factory was given (valid for the rest of the process).
void set_module_init(const framework::GtkBackendInit* init);
// Keeps `init` only when the module has none yet.
void adopt_module_init(const framework::GtkBackendInit* init);

void log_record(logging::Level level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(logging::Level level, fmt::format_string<Args...> format, Args&&... args) {
  log_record(level, LOG_TARGET, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvane_gtk
