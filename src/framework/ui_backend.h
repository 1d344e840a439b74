// The desktop backend interface: the event loop, the tray with its menu, dialogs,
// notifications and the opener. Two implementations exist:
//
//   gtk       a module of its own (libkorvane_gtk.so beside the executable) that only the
//             application role loads, with dlopen; it is created through the C factory
//             korvane_create_gtk_backend below.
//   headless  in the core library (framework/headless.h): a journal of what would have
//             been shown and dialog answers from a script.
//
// Threads. The thread that runs `run` is the main thread; everything a toolkit touches
// happens there. The calls fall into three groups:
//   - loop:          run (main thread), post / request_exit / is_main_thread (any thread);
//   - main thread:   create_tray, build_menu, set_menu_handler, and the Tray's methods;
//                    called elsewhere they fail (or, where they return nothing, are ignored);
//   - blocking:      message, ask (any thread but the main one: the main thread would wait
//                    for itself), notify and open (any thread; they never need the loop).
// Menu item handles take set_text / set_enabled from any thread: the change is posted to
// the main thread and the call never waits for it.
//
// This header is shared with the gtk module, which links none of the core library: it
// holds only declarations and inline code. The module logs only through
// GtkBackendInit::log and starts the opener only through GtkBackendInit::open_detached.
// The core never deletes a backend: it lives until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "util/error.h"

namespace framework {

// Bumped whenever anything in this header changes shape; the loader refuses a module
// built against another version.
inline constexpr int UI_BACKEND_ABI_VERSION = 3;

// The file name of the gtk module, looked for in the executable's directory.
inline constexpr const char* GTK_MODULE_FILE = "libkorvane_gtk.so";
// The module's factory symbol.
inline constexpr const char* GTK_FACTORY_SYMBOL = "korvane_create_gtk_backend";
// The module's one notification without a backend (GtkNotifyFn).
inline constexpr const char* GTK_NOTIFY_SYMBOL = "korvane_gtk_notify";

// The icon a message dialog shows.
enum class MessageKind { Info, Warning, Error };

// "info", "warning", "error".
inline std::string_view message_kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info:
      return "info";
    case MessageKind::Warning:
      return "warning";
    case MessageKind::Error:
      return "error";
  }
  return "info";
}

// Raw 8-bit RGBA pixels, row by row, width * height * 4 bytes.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

// One entry of a declarative menu tree.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };

  Kind kind = Kind::Item;
  std::string id;    // items and submenus; unique within the whole tree
  std::string text;  // items and submenus; plain text, no mnemonics, no markup
  bool enabled = true;
  std::vector<MenuEntry> children;  // submenus only

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return MenuEntry{Kind::Item, std::move(id), std::move(text), enabled, {}};
  }
  static MenuEntry separator() { return MenuEntry{Kind::Separator, {}, {}, true, {}}; }
  static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children, bool enabled = true) {
    return MenuEntry{Kind::Submenu, std::move(id), std::move(text), enabled, std::move(children)};
  }

  bool operator==(const MenuEntry&) const = default;
};

// The top level of a menu, top to bottom.
using MenuTree = std::vector<MenuEntry>;

namespace detail {
inline util::Status check_menu_entries(const std::vector<MenuEntry>& entries, std::set<std::string>& seen) {
  for (const MenuEntry& e : entries) {
    if (e.kind == MenuEntry::Kind::Separator) continue;
    if (e.id.empty()) return util::fail("menu entry without an id: \"" + e.text + "\"");
    if (!seen.insert(e.id).second) return util::fail("duplicate menu id: " + e.id);
    if (e.kind == MenuEntry::Kind::Item && !e.children.empty()) return util::fail("menu item with children: " + e.id);
    if (e.kind == MenuEntry::Kind::Submenu) {
      if (auto st = check_menu_entries(e.children, seen); !st) return st;
    }
  }
  return {};
}
}  // namespace detail

// Every item and submenu has an id, ids are unique, only submenus have children. Both
// backends refuse a tree that fails this.
inline util::Status check_menu_tree(const MenuTree& tree) {
  std::set<std::string> seen;
  return detail::check_menu_entries(tree, seen);
}

// A handle to one item (or submenu title) of a built menu. Copies of the shared pointer
// refer to the same item. Safe to use from any thread.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  // Posts the change to the main thread; never waits for it. An error means the change
  // was refused (it will not show).
  virtual util::Status set_text(std::string text) = 0;
  virtual util::Status set_enabled(bool enabled) = 0;
};

// A built menu. It hands out its items' handles by id.
class Menu {
 public:
  virtual ~Menu() = default;
  // The handle of the item or submenu with this id, or null when the menu has none.
  virtual std::shared_ptr<MenuItem> item(std::string_view id) const = 0;
};

// An event of the tray icon. Only the headless backend delivers them (AppIndicator has
// no click events).
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };

  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;

  bool operator==(const TrayEvent&) const = default;
};

// The tray icon. The backend keeps it alive for the rest of the run whether or not the
// caller keeps this handle. Main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Attaches a menu built by the same backend.
  virtual util::Status set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual void set_event_handler(std::function<void(const TrayEvent&)> handler) = 0;
  // Whether a tray host was there to show the icon when it was created: an error (such
  // as "no system tray host on this desktop") when none turned up within the backend's
  // wait. The icon and its menu stay registered either way and show once a host appears.
  virtual util::Status host_status() const { return {}; }
};

// What the loop reports to its owner (the framework), on the main thread.
struct LoopEvent {
  enum class Kind { Ready, ExitRequested };
  Kind kind = Kind::Ready;
  int code = 0;  // ExitRequested
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;

  // "gtk" or "headless".
  virtual std::string_view name() const = 0;

  // --- loop --------------------------------------------------------------------------
  // Runs the loop on the calling thread, which becomes the main thread. Ready is
  // delivered first, before anything posted earlier. Every request_exit delivers one
  // ExitRequested. The loop ends after `on_event` returns true; work still queued then
  // is dropped.
  virtual void run(std::function<bool(const LoopEvent&)> on_event) = 0;
  // Queues `fn` for the main thread; callable from any thread (the main one too, where
  // it runs later, never inside this call). Never waits.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues an ExitRequested with the code; any thread.
  virtual void request_exit(int code) = 0;

  // --- main thread -------------------------------------------------------------------
  virtual util::Result<std::shared_ptr<Tray>> create_tray(std::string id, Image image, bool is_template,
                                                          std::string tooltip) = 0;
  virtual util::Result<std::shared_ptr<Menu>> build_menu(const MenuTree& tree) = 0;
  // The application-wide menu handler: called on the main thread with the id of each
  // activated item. Only enabled items (never separators or submenu titles) reach it.
  virtual void set_menu_handler(std::function<void(const std::string& id)> handler) = 0;

  // --- blocking --------------------------------------------------------------------
  // A message with one OK button; returns when it is closed.
  virtual util::Status message(std::string title, std::string text, MessageKind kind) = 0;
  // A question with the two buttons; true only for the OK button. Closing the window is
  // false.
  virtual util::Result<bool> ask(std::string title, std::string text, std::string ok_label,
                                 std::string cancel_label) = 0;
  // A desktop notification with the application's icon; the body is plain text (the
  // backend escapes it for its toolkit).
  virtual util::Status notify(std::string title, std::string body) = 0;
  // Opens a URL or an absolute folder with the desktop's default application, detached;
  // returns once the opener has started.
  virtual util::Status open(std::string uri_or_path) = 0;
};

// What the core hands to the gtk module's factory. The object stays valid for the rest
// of the process, so the module may keep the pointer.
struct GtkBackendInit {
  int abi_version = UI_BACKEND_ABI_VERSION;
  std::string identifier;    // the application identifier: the AppIndicator id
  std::string product_name;  // "Korvane Vantor": the AppIndicator title
  // A private directory (0700, ours) for the icon file, used when the themed icons are
  // not installed; the module creates it when missing and refuses it when it is not
  // private.
  std::filesystem::path icon_dir;
  // The application's icon theme directory (absolute; "<resource dir>/../icons", holding
  // hicolor/.../apps/<identifier>.png and hicolor/symbolic/apps/<identifier>-symbolic.svg),
  // or empty. The tray and the notifications use these icons by name when they are there.
  std::filesystem::path icon_theme_dir;
  // Whether create_tray waits for a tray host; without one within the wait the tray's
  // host_status is an error (KORVANE_DESKTOP_TRAY_REQUIRE_HOST=0 turns the wait off for
  // test displays).
  bool require_tray_host = true;
  std::chrono::milliseconds tray_host_wait{5000};
  // Log records of the module (target "korvane_desktop::framework::gtk") and of the
  // toolkit (its own targets, e.g. "gtk"); the core routes them through its filter.
  std::function<void(logging::Level level, std::string_view target, std::string_view message)> log;
  // Called once when the display connection is lost, on the main thread, before the
  // module ends the process with _exit(1): runs the application's emergency hook (the
  // exit sequence) and flushes the logs.
  std::function<void()> on_display_lost;
  // Starts the desktop opener (xdg-open) detached with the URL or path as one argument.
  std::function<util::Status(const std::string& uri_or_path)> open_detached;
};

// The factory's type. It returns null when the toolkit cannot be initialised (after
// logging why through init->log); the core then runs headless.
using GtkBackendFactory = UiBackend* (*)(const GtkBackendInit* init);

// Shows one desktop notification as UiBackend::notify does (the application's name, icon
// and launcher entry from `init`), without a backend: the toolkit is not initialised and
// no display is needed, only the session bus. Blocks while the bus and the notification
// server answer (the caller bounds its own wait). False, after logging why through
// init->log, when it was not shown. `init` stays valid for the rest of the process.
using GtkNotifyFn = bool (*)(const GtkBackendInit* init, const char* title, const char* body);

}  // namespace framework

// Exported by libkorvane_gtk.so.
extern "C" framework::UiBackend* korvane_create_gtk_backend(const framework::GtkBackendInit* init);
extern "C" bool korvane_gtk_notify(const framework::GtkBackendInit* init, const char* title, const char* body);
