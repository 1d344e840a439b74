/*
 * Settles at startup which desktop backend the process runs on. choose_backend passes the
 * environment to decide_ui, and for gtk it packs the application's identity, directories and
 * callbacks with gtk_init_for before load_gtk_backend opens the module and calls its factory. A
 * failed load becomes a warning and control falls through to the headless backend. load_gtk_notify
 * uses the same module lookup but creates no backend.
 */
#include "framework/ui_choice.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/headless.h"
#include "framework/opener.h"
#include "framework/process_info.h"
#include "framework/xdg.h"
#include "logging/log.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::ui_choice";
}

namespace framework {

namespace fs = std::filesystem;

// The match is exact and case-sensitive: "GTK" sets ignored_env and leaves the choice to the
// display variables, while an empty value counts as unset.
UiDecision decide_ui(const char* ui_env, const char* display, const char* wayland_display) {
  UiDecision d;
  std::string_view ui = ui_env ? ui_env : "";
  if (ui == "gtk" || ui == "headless") {
    d.kind = ui == "gtk" ? UiKind::Gtk : UiKind::Headless;
    d.explicit_choice = true;
    return d;
  }
  d.ignored_env = !ui.empty();
  bool has_display = (display && *display) || (wayland_display && *wayland_display);
  d.kind = has_display ? UiKind::Gtk : UiKind::Headless;
  return d;
}

// Works on the text of the path, so neither directory has to exist and links are not followed:
// "/opt/app/resources" becomes "/opt/app/icons".
fs::path icon_theme_dir_for(const fs::path& resource_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(resource_dir, ec);
  if (ec) absolute = resource_dir;
  return (absolute.lexically_normal() / ".." / "icons").lexically_normal();
}

GtkBackendInit gtk_init_for(const AppHandle& app) {
  GtkBackendInit init;
  init.identifier = app.context().config.identifier;
  init.product_name = app.context().package_info.name;
  // The per-user runtime directory is preferred, with the data directory as fallback; when neither
  // is available icon_dir stays empty.
  if (auto runtime_dir = usable_runtime_dir()) {
    init.icon_dir = *runtime_dir / init.identifier;
  } else if (auto data = app.path().app_data_dir()) {
    init.icon_dir = *data / "tray";
  }
  if (auto resources = app.path().resource_dir()) init.icon_theme_dir = icon_theme_dir_for(*resources);
  const char* require = std::getenv(TRAY_REQUIRE_HOST_ENV);
  // Just the exact value "0" turns the wait off; unset, empty or "false" keep it on.
  init.require_tray_host = !(require && std::string_view(require) == "0");
  init.log = [](logging::Level level, std::string_view target, std::string_view message) {
    logging::write_external(target, level, message);
  };
  // The handle is captured by value because the callback is stored in the init, which outlives
  // this call. The hook runs before the flush so that records it writes are flushed too.
  init.on_display_lost = [app] {
    app.run_emergency_hook();
    logging::flush();
  };
  init.open_detached = [](const std::string& target) { return open_detached(target); };
  return init;
}

namespace {

// The module's entry point `symbol`; the module stays loaded for the rest of the process.
util::Result<void*> module_symbol(const fs::path& module_path, const char* symbol) {
  // RTLD_NOW makes unresolved functions fail here, where the caller can still fall back, instead
  // of at a later call. The handle is not closed because the returned address points into the
  // module.
  void* module = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return util::fail(fmt::format("cannot load {}: {}", util::quoted(module_path), why ? why : "unknown error"));
  }
  void* found = ::dlsym(module, symbol);
  if (!found) return util::fail(fmt::format("{} has no {}", util::quoted(module_path), symbol));
  return found;
}

}  // namespace

util::Result<GtkNotifyFn> load_gtk_notify(const fs::path& module_path) {
  auto found = module_symbol(module_path, GTK_NOTIFY_SYMBOL);
  if (!found) return util::fail(std::move(found.error()));
  return reinterpret_cast<GtkNotifyFn>(*found);
}

util::Result<std::shared_ptr<UiBackend>> load_gtk_backend(const fs::path& module_path, const GtkBackendInit& init) {
  auto found = module_symbol(module_path, GTK_FACTORY_SYMBOL);
  if (!found) return util::fail(std::move(found.error()));
  auto factory = reinterpret_cast<GtkBackendFactory>(*found);
  // The init must outlive the backend, which lives until the process ends.
  static GtkBackendInit* kept = nullptr;
  // A copy is needed because choose_backend passes a temporary, while the module may keep the
  // pointer.
  kept = new GtkBackendInit(init);
  UiBackend* backend = factory(kept);
  if (!backend) return util::fail("the GTK backend could not be initialised");
  // Never deleted: the backend lives until the process ends.
  return std::shared_ptr<UiBackend>(backend, [](UiBackend*) {});
}

std::shared_ptr<UiBackend> choose_backend(const AppHandle& app) {
  UiDecision d = decide_ui(std::getenv(UI_ENV), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  // ignored_env is set just for a non-empty value, so this second getenv has a string to quote.
  if (d.ignored_env) LOG_WARN("Ignoring {}={}: expected gtk or headless", UI_ENV, util::quoted(std::getenv(UI_ENV)));
  if (d.kind == UiKind::Gtk) {
    fs::path module = app.process().binary_dir / GTK_MODULE_FILE;
    auto backend = load_gtk_backend(module, gtk_init_for(app));
    if (backend) {
      LOG_INFO("Desktop backend: gtk");
      return *backend;
    }
    LOG_WARN("GTK backend not available: {}; running headless", backend.error());
  }
  auto headless = HeadlessBackend::create(HeadlessOptions::from_env());
  LOG_INFO("Desktop backend: headless");
  return headless;
}

}  // namespace framework
