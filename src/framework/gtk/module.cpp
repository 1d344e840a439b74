// The entry points of libkorvane_gtk.so: korvane_create_gtk_backend, and
// korvane_gtk_notify for a notification without a backend. Also routes GLib's log
// records into the core's logging and guards against a lost X display.
#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <string>

#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/module_log.h"
#include "framework/gtk/x11.h"

namespace korvane_gtk {

using logging::Level;

namespace {

std::atomic<const framework::GtkBackendInit*> the_init{nullptr};

// GLib's log domains ("Gtk", "GLib-GObject", ...) become lower-case targets; none may
// pass for one of ours.
std::string target_for_domain(std::string_view domain) {
  if (domain.empty()) return "glib";
  std::string target;
  for (char c : domain) target += c == '-' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
  if (target.starts_with("korvane_desktop")) target = "glib::" + target;
  return target;
}

Level level_for(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, size_t(field.length));
}

GLogWriterOutput write_glib_log(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer user_data) {
  const framework::GtkBackendInit* init = the_init.load();
  if (!init || !init->log) return g_log_writer_default(flags, fields, n_fields, user_data);
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    else if (key == "MESSAGE") message = field_text(fields[i]);
  }
  try {
    init->log(level_for(flags), target_for_domain(domain), message);
  } catch (...) {
    return G_LOG_WRITER_UNHANDLED;
  }
  return G_LOG_WRITER_HANDLED;
}

void on_display_lost() {
  log_record(Level::Error, LOG_TARGET, "Lost the connection to the display; exiting");
  const framework::GtkBackendInit* init = the_init.load();
  if (init && init->on_display_lost) {
    try {
      init->on_display_lost();
    } catch (...) {
    }
  }
}

std::once_flag writer_once;
std::atomic<bool> created{false};

}  // namespace

void set_module_init(const framework::GtkBackendInit* init) { the_init.store(init); }

void adopt_module_init(const framework::GtkBackendInit* init) {
  const framework::GtkBackendInit* none = nullptr;
  the_init.compare_exchange_strong(none, init);
}

void log_record(Level level, std::string_view target, std::string_view message) {
  const framework::GtkBackendInit* init = the_init.load();
  if (!init || !init->log) return;
  try {
    init->log(level, target, message);
  } catch (...) {
  }
}

}  // namespace korvane_gtk

extern "C" __attribute__((visibility("default"))) framework::UiBackend* korvane_create_gtk_backend(
    const framework::GtkBackendInit* init) {
  using namespace korvane_gtk;
  // The layout of anything past abi_version is only known when the versions agree.
  if (!init || init->abi_version != framework::UI_BACKEND_ABI_VERSION) return nullptr;
  try {
    set_module_init(init);
    if (created.exchange(true)) {
      log_at(Level::Warn, "The GTK backend exists already in this process");
      return nullptr;
    }
    std::call_once(writer_once, [] { g_log_set_writer_func(write_glib_log, nullptr, nullptr); });
    // GTK would otherwise call setlocale(LC_ALL, ""), changing how the rest of the
    // process formats and parses numbers. Our texts come from our own catalogues.
    gtk_disable_setlocale();
    // GTK must not see our arguments.
    if (!gtk_init_check(nullptr, nullptr)) {
      log_at(Level::Warn, "GTK could not be initialised (no usable display)");
      created.store(false);
      return nullptr;
    }
    x11::install_io_error_handler(on_display_lost);
    return new GtkBackend(init, TestHooks::from_env());
  } catch (const std::exception& e) {
    log_at(Level::Error, "Creating the GTK backend failed: {}", e.what());
  } catch (...) {
    log_at(Level::Error, "Creating the GTK backend failed: unknown exception");
  }
  created.store(false);
  return nullptr;
}

extern "C" __attribute__((visibility("default"))) bool korvane_gtk_notify(const framework::GtkBackendInit* init,
                                                                          const char* title, const char* body) {
  using namespace korvane_gtk;
  if (!init || init->abi_version != framework::UI_BACKEND_ABI_VERSION || !title || !body) return false;
  try {
    // The module's records go through the first init it was given (a backend's, when one
    // exists); this one stays valid for the rest of the process as well.
    adopt_module_init(init);
    std::call_once(writer_once, [] { g_log_set_writer_func(write_glib_log, nullptr, nullptr); });
    if (auto shown = show_notification(*init, title, body); !shown) {
      log_at(Level::Warn, "{}", shown.error().message());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log_at(Level::Error, "Showing a notification failed: {}", e.what());
  } catch (...) {
    log_at(Level::Error, "Showing a notification failed: unknown exception");
  }
  return false;
}
