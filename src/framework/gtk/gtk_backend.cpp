/*
 * Runs the desktop side on GTK: the main loop, the tray icon with its menus, modal questions and
 * messages, and notifications. Nearly all work reaches GTK through post_to_main, which queues a
 * closure for the main loop, so menu items can be changed and dialogs requested from other
 * threads. Loop events pass through deliver, whose handler decides when the loop ends. A dialog
 * call blocks its own thread on a shared wait object until the main thread records an answer or
 * the loop ends. Trays and menus are built directly and therefore demand the main thread.
 */
#include "framework/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/gtk/icon_file.h"
#include "framework/gtk/module_log.h"
#include "framework/gtk/tray_host.h"
#include "framework/gtk/tray_icon.h"
#include "framework/tray_glyph.h"

namespace korvane_gtk {

using framework::Image;
using framework::LoopEvent;
using framework::MenuEntry;
using framework::MessageKind;
using logging::Level;

namespace {

// How long after a dialog is shown the test hook answers it.
constexpr guint TEST_ANSWER_DELAY_MS = 150;

// Splits at commas, trims spaces and drops empty pieces: "ok, cancel,,close" gives ok, cancel and
// close. For an empty text the loop runs once, finds nothing and stops, because start becomes 1.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// GTK and D-Bus take UTF-8 only: anything else is replaced by U+FFFD (as are NUL bytes).
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// With an explicit length GLib also rejects embedded NUL bytes, which would otherwise cut the text
// short where it is passed on as a C string.
bool is_valid_utf8(std::string_view text) { return g_utf8_validate(text.data(), gssize(text.size()), nullptr); }

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Exceptions stop here because the caller is GLib's C code, which they must not unwind through.
// Returning G_SOURCE_REMOVE makes the task run once.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    log_at(Level::Error, "A main-thread task failed: {}", describe(std::current_exception()));
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the task ran, so the closure is
// freed here and not in run_posted.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// --- menus -----------------------------------------------------------------------------

// The widgets of one built menu. We hold one reference to the root; the items live as
// long as it does. The last owner may be any thread, so the reference is dropped on the
// main thread.
struct MenuWidgets {
  GtkWidget* root = nullptr;
  // Borrowed pointers, valid only while root lives. The transparent comparison allows lookups by
  // string_view without building a string.
  std::map<std::string, GtkWidget*, std::less<>> items;

  MenuWidgets() = default;
  // A copy would release the one reference to root twice.
  MenuWidgets(const MenuWidgets&) = delete;
  MenuWidgets& operator=(const MenuWidgets&) = delete;
  ~MenuWidgets() {
    if (!root) return;
    // The pointer is copied out because this object is gone by the time the posted task runs.
    gpointer widget = root;
    post_to_main([widget] { g_object_unref(widget); }, G_PRIORITY_DEFAULT_IDLE);
  }
};

// Changes one menu item from any thread. Each change is posted together with a share of the
// widgets, so the item cannot be destroyed before the change is applied.
class GtkItemHandle final : public framework::MenuItem {
 public:
  GtkItemHandle(std::shared_ptr<MenuWidgets> widgets, std::string id, GtkWidget* widget)
      : widgets_(std::move(widgets)), id_(std::move(id)), widget_(widget) {}

  const std::string& id() const override { return id_; }

  // Success means the change is queued, not that the label is already different. The text is
  // checked here because the posted task has no way to report an error to the caller.
  util::Status set_text(std::string text) override {
    if (!is_valid_utf8(text)) return util::fail("menu text is not valid UTF-8");
    post_to_main(
        [widgets = widgets_, widget = widget_, id = id_, text = std::move(text)] {
          gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
          log_at(Level::Debug, "Menu item {} relabelled: {}", id, text);
        },
        G_PRIORITY_DEFAULT);
    return {};
  }

  util::Status set_enabled(bool enabled) override {
    post_to_main(
        [widgets = widgets_, widget = widget_, id = id_, enabled] {
          gtk_widget_set_sensitive(widget, enabled);
          log_at(Level::Debug, "Menu item {} {}", id, enabled ? "enabled" : "disabled");
        },
        G_PRIORITY_DEFAULT);
    return {};
  }

 private:
  std::shared_ptr<MenuWidgets> widgets_;
  std::string id_;
  GtkWidget* widget_;
};

class GtkMenuImpl final : public framework::Menu {
 public:
  explicit GtkMenuImpl(std::shared_ptr<MenuWidgets> widgets) : widgets_(std::move(widgets)) {
    // Submenu titles get a handle as well as leaf items; separators have no id and get none. A
    // handle shares the widgets, so it stays usable after the menu object is dropped.
    for (const auto& [id, widget] : widgets_->items)
      handles_.emplace(id, std::make_shared<GtkItemHandle>(widgets_, id, widget));
  }

  std::shared_ptr<framework::MenuItem> item(std::string_view id) const override {
    auto it = handles_.find(id);
    if (it == handles_.end()) return nullptr;
    return it->second;
  }

  const std::shared_ptr<MenuWidgets>& widgets() const { return widgets_; }

 private:
  std::shared_ptr<MenuWidgets> widgets_;
  std::map<std::string, std::shared_ptr<GtkItemHandle>, std::less<>> handles_;
};

// What an item's signal needs to report a choice. The backend is not owned and must outlive the
// menu items.
struct ActivateData {
  GtkBackend* backend;
  std::string id;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // Items are built (and may later be set) insensitive; GTK does not activate those on a
  // click, but the signal itself can still be emitted, so the state is checked here too.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  auto* a = static_cast<ActivateData*>(data);
  a->backend->dispatch_menu(a->id);
}

void delete_activate_data(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

// Appends the entries to `shell`. Only leaf items get an "activate" handler: a submenu's
// title item emits "activate" when the submenu opens, which is no choice of the user.
void add_entries(GtkBackend* backend, GtkWidget* shell, const std::vector<MenuEntry>& entries, MenuWidgets& widgets) {
  for (const MenuEntry& entry : entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Item:
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        // The signal connection owns this data and frees it through delete_activate_data when the
        // handler is disconnected or the item is finalised.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ActivateData{backend, entry.id},
                              delete_activate_data, GConnectFlags(0));
        break;
      case MenuEntry::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        // Nested entries go into the same map as their parents, so a lookup by id needs no path. A
        // menu with Open, a separator and a submenu More holding Quit gives three map entries.
        add_entries(backend, submenu, entry.children, widgets);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
    }
    if (entry.kind != MenuEntry::Kind::Separator) {
      gtk_widget_set_sensitive(widget, entry.enabled);
      widgets.items.emplace(entry.id, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
}

// Walks the whole tree before a widget is built, so a bad text deep in a submenu cannot leave a
// half-built menu behind.
util::Status check_texts(const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& e : entries) {
    if (!is_valid_utf8(e.text)) return util::fail("menu text is not valid UTF-8: " + e.id);
    if (auto st = check_texts(e.children); !st) return st;
  }
  return {};
}

// --- tray ------------------------------------------------------------------------------

// Adds `dir` to the default icon theme's search path unless it is there already.
// AppIndicator does the same whenever the theme changes, but its loop over the search path
// runs past the array's end when the directory is missing from it; with the directory
// present the loop stops at it.
void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// The themed tray icon's name when the icon theme directory holds it: the symbolic
// variant, which StatusNotifier hosts recolour for their panel.
std::optional<std::string> themed_tray_icon(const std::filesystem::path& theme_dir, const std::string& identifier) {
  if (theme_dir.empty()) return std::nullopt;
  std::string name = identifier + "-symbolic";
  std::error_code ec;
  // The error_code form turns an unreadable or missing directory into "not there" instead of an
  // exception, and the caller then writes its own icon file.
  if (!std::filesystem::is_regular_file(theme_dir / "hicolor" / "symbolic" / "apps" / (name + ".svg"), ec))
    return std::nullopt;
  return name;
}

// The application's icon as a file, for notification servers that cannot look the name
// up (the icons are not in their theme): the first of the usual sizes that is there.
std::string notification_image(const std::filesystem::path& theme_dir, const std::string& identifier) {
  if (theme_dir.empty()) return {};
  // The order is the preference: with both 64x64 and 32x32 installed, the 64x64 file is used.
  for (const char* size : {"48x48", "64x64", "128x128", "32x32"}) {
    std::filesystem::path file = theme_dir / "hicolor" / size / "apps" / (identifier + ".png");
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file.string();
  }
  return {};
}

class GtkTrayImpl final : public framework::Tray {
 public:
  GtkTrayImpl(GtkBackend* backend, std::string id, AppIndicator* indicator, util::Status host)
      : backend_(backend), id_(std::move(id)), indicator_(indicator), host_(std::move(host)) {}
  // The indicator stays for the rest of the process, like the backend.

  const std::string& id() const override { return id_; }

  util::Status set_menu(std::shared_ptr<framework::Menu> menu) override {
    if (!backend_->is_main_thread()) return util::fail("the tray menu can only be set on the main thread");
    // The cast also yields null for a null menu, so that case fails here too and the current menu
    // stays.
    auto gtk_menu = std::dynamic_pointer_cast<GtkMenuImpl>(menu);
    if (!gtk_menu) return util::fail("the menu was not built by the gtk backend");
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu->widgets()->root));
    // The old menu is released only after the indicator has been given the new one.
    menu_ = std::move(gtk_menu);
    // Taking the list empties it, so the test activations apply to the first menu set and not to
    // later replacements.
    for (const std::string& id : backend_->take_test_activations()) {
      auto it = menu_->widgets()->items.find(id);
      if (it == menu_->widgets()->items.end()) {
        log_at(Level::Warn, "Test activation of unknown menu item {}", id);
        continue;
      }
      // Posted rather than called, so the menu handler does not run inside set_menu. The captured
      // widgets keep the item alive until then, even if the menu is replaced.
      post_to_main([widgets = menu_->widgets(), widget = it->second] { gtk_menu_item_activate(GTK_MENU_ITEM(widget)); },
                   G_PRIORITY_DEFAULT);
    }
    return {};
  }

  // AppIndicator reports no clicks on the icon: a click opens the menu (on the XEmbed
  // fallback too).
  void set_event_handler(std::function<void(const framework::TrayEvent&)>) override {}

  // The result found when the tray was created; a host that appears later does not change it.
  util::Status host_status() const override { return host_; }

 private:
  GtkBackend* backend_;
  std::string id_;
  AppIndicator* indicator_;
  util::Status host_;
  // Keeps the handles and widgets of the shown menu alive while the indicator uses them.
  std::shared_ptr<GtkMenuImpl> menu_;
};

}  // namespace

// Works from any thread, since GLib allows sources to be added to the default context from
// anywhere. The new function object belongs to the source. Smaller priority numbers run first, and
// tasks of equal priority run in the order they were posted.
void post_to_main(std::function<void()> fn, int priority) {
  g_idle_add_full(priority, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

// --- test hooks --------------------------------------------------------------------------

TestHooks TestHooks::from_env() {
  TestHooks hooks;
  if (const char* responses = std::getenv(RESPONSES_ENV); responses && *responses) {
    for (std::string& r : split_list(responses)) {
      // Unknown answers are dropped at this point, so the later dialogs take the remaining ones in
      // order: "ok,maybe,close" answers the first dialog with ok and the second with close.
      if (r == "ok" || r == "cancel" || r == "close") hooks.responses.push_back(std::move(r));
      else log_at(Level::Warn, "{}: ignoring unknown answer {}", RESPONSES_ENV, r);
    }
  }
  if (const char* activate = std::getenv(ACTIVATE_ENV); activate && *activate) hooks.activate = split_list(activate);
  if (hooks.active())
    log_at(Level::Warn, "GTK test hooks active: {} dialog answer(s), {} menu activation(s)", hooks.responses.size(),
           hooks.activate.size());
  return hooks;
}

// --- dialogs -----------------------------------------------------------------------------

struct GtkBackend::DialogWait {
  // Guards the three result fields below. The object is shared by the waiting thread, the posted
  // task and the dialog's signal handlers, so it lives until the last of them lets go.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Tells a loop that ended from a dialog that was closed without an answer; both leave
  // GTK_RESPONSE_NONE as the response.
  bool aborted = false;
  int response = GTK_RESPONSE_NONE;

  void finish(int r, bool abort = false) {
    {
      std::lock_guard lock(mu);
      // The first result wins. Later calls are normal, because an answered dialog is then
      // destroyed and reports a second time.
      if (done) return;
      done = true;
      response = r;
      aborted = abort;
    }
    cv.notify_all();
  }
  bool is_done() {
    std::lock_guard lock(mu);
    return done;
  }
};

struct GtkBackend::DialogSpec {
  bool question = false;
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string text;
  std::string ok_label;
  std::string cancel_label;
};

namespace {

using WaitPtr = std::shared_ptr<GtkBackend::DialogWait>;

// The answer must be recorded before the dialog is destroyed: destroying it runs
// on_dialog_destroy, which would otherwise store GTK_RESPONSE_NONE first and lose the answer.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  (*static_cast<WaitPtr*>(data))->finish(response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without an answer counts as closed.
void on_dialog_destroy(GtkWidget*, gpointer data) { (*static_cast<WaitPtr*>(data))->finish(GTK_RESPONSE_NONE); }

// Each signal connection has a heap copy of the shared pointer of its own, so each one is deleted
// exactly once, whichever handler goes first.
void delete_wait(gpointer data, GClosure*) { delete static_cast<WaitPtr*>(data); }

struct TestAnswer {
  GtkWidget* dialog;  // a reference of ours
  std::string answer;
  WaitPtr wait;
};

// Answers through the real button or window close, so the test takes the same signal path as a
// user. An answer without a matching button, such as cancel on a message with only OK, closes the
// window.
gboolean give_test_answer(gpointer data) {
  auto* t = static_cast<TestAnswer*>(data);
  // Someone may have answered during the delay. The widget memory is still held by our reference,
  // but the dialog has been destroyed and must not be used.
  if (t->wait->is_done()) return G_SOURCE_REMOVE;
  log_at(Level::Debug, "Test hook answers the dialog: {}", t->answer);
  GtkWidget* button = nullptr;
  if (t->answer == "ok") button = gtk_dialog_get_widget_for_response(GTK_DIALOG(t->dialog), GTK_RESPONSE_OK);
  else if (t->answer == "cancel") button = gtk_dialog_get_widget_for_response(GTK_DIALOG(t->dialog), GTK_RESPONSE_CANCEL);
  if (button) gtk_button_clicked(GTK_BUTTON(button));
  else gtk_window_close(GTK_WINDOW(t->dialog));
  return G_SOURCE_REMOVE;
}

void delete_test_answer(gpointer data) {
  auto* t = static_cast<TestAnswer*>(data);
  g_object_unref(t->dialog);
  delete t;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
  }
  // Reached only for a value outside the enumeration.
  return GTK_MESSAGE_INFO;
}

const char* message_type_name(GtkMessageType type) {
  switch (type) {
    case GTK_MESSAGE_INFO: return "info";
    case GTK_MESSAGE_WARNING: return "warning";
    case GTK_MESSAGE_ERROR: return "error";
    case GTK_MESSAGE_QUESTION: return "question";
    default: return "other";
  }
}

}  // namespace

// --- backend -----------------------------------------------------------------------------

GtkBackend::GtkBackend(const framework::GtkBackendInit* init, TestHooks hooks)
    : init_(init), main_thread_(std::this_thread::get_id()), hooks_(std::move(hooks)) {}

GtkBackend::~GtkBackend() = default;

void GtkBackend::run(std::function<bool(const LoopEvent&)> on_event) {
  // The thread that runs the loop becomes the main thread, even when another one constructed the
  // backend.
  main_thread_.store(std::this_thread::get_id());
  on_event_ = std::move(on_event);
  stopping_ = false;
  {
    std::lock_guard lock(dialogs_mu_);
    loop_ended_ = false;
  }
  // Ahead of everything posted earlier, which waits at the default priority.
  post_to_main([this] { deliver(LoopEvent{LoopEvent::Kind::Ready, 0}); }, G_PRIORITY_HIGH);
  gtk_main();
  {
    std::lock_guard lock(dialogs_mu_);
    loop_ended_ = true;
    // Setting the flag and ending the waits share one lock with the registration in show_dialog. A
    // dialog call is thus either ended here or refused there, and no thread is left waiting for a
    // loop that is gone.
    for (const auto& wait : pending_dialogs_) wait->finish(GTK_RESPONSE_NONE, true);
  }
  on_event_ = nullptr;
}

// Runs on the main thread only, so stopping_ needs no lock. Once the handler has asked to end,
// later events are dropped, for example a second exit request that was already queued. A handler
// that throws counts as not ending the loop.
void GtkBackend::deliver(const LoopEvent& event) {
  if (stopping_ || !on_event_) return;
  bool end = false;
  try {
    end = on_event_(event);
  } catch (...) {
    log_at(Level::Error, "The loop event handler failed: {}", describe(std::current_exception()));
  }
  if (end) {
    // Set before the quit call, because gtk_main_quit returns at once and tasks may still be
    // dispatched before the loop is left.
    stopping_ = true;
    gtk_main_quit();
  }
}

void GtkBackend::post(std::function<void()> fn) { post_to_main(std::move(fn), G_PRIORITY_DEFAULT); }

bool GtkBackend::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

// Queued at the same priority as posted work, so tasks posted earlier run before the handler sees
// the request.
void GtkBackend::request_exit(int code) {
  post_to_main([this, code] { deliver(LoopEvent{LoopEvent::Kind::ExitRequested, code}); }, G_PRIORITY_DEFAULT);
}

util::Result<std::shared_ptr<framework::Tray>> GtkBackend::create_tray(std::string id, Image image, bool is_template,
                                                                       std::string tooltip) {
  if (!is_main_thread()) return util::fail("the tray can only be created on the main thread");
  // tray_ is set only at the very end, so a failed attempt can be repeated, while a success rules
  // out a second tray.
  if (tray_) return util::fail("a tray exists already");
  if (init_->identifier.empty()) return util::fail("no application identifier for the tray");
  if (auto st = check_image(image); !st) return util::fail(st.error());

  TrayIconSpec spec;
  // The indicator is registered under the application identifier; the id argument only names the
  // returned tray object.
  spec.id = init_->identifier;
  spec.tooltip = valid_utf8(tooltip);
  spec.title = valid_utf8(init_->product_name.empty() ? tooltip : init_->product_name);
  // Installed theme icons are preferred because the host can recolour them. In both branches the
  // name and the search directory must be set as a pair, or the icon is not found.
  if (auto themed = themed_tray_icon(init_->icon_theme_dir, init_->identifier)) {
    spec.icon_name = *themed;
    spec.icon_theme_path = init_->icon_theme_dir.string();
  } else {
    // Without the installed icons: the glyph in the grey of symbolic icons, as a file.
    auto png = encode_png(framework::tray_glyph::recolour(image, is_template, framework::tray_glyph::SYMBOLIC_LEVEL));
    if (!png) return util::fail(png.error());
    auto icon = write_tray_icon(init_->icon_dir, *png);
    if (!icon) return util::fail(icon.error());
    log_at(Level::Debug, "Tray icon written to {}", icon->string());
    spec.icon_name = TRAY_ICON_NAME;
    spec.icon_theme_path = icon->parent_path().string();
  }
  // Moved only now, since the fallback branch above still reads the image.
  spec.image = std::move(image);
  spec.is_template = is_template;
  // Has to come before the indicator is created, so the directory is already in the search path
  // when AppIndicator walks it.
  add_icon_search_path(spec.icon_theme_path);
  log_at(Level::Debug, "Tray icon {} from {}", spec.icon_name, spec.icon_theme_path);
  auto indicator = create_indicator(std::move(spec));
  if (!indicator) return util::fail(indicator.error());

  // The indicator stays whatever the wait finds: it shows in a tray host that comes later.
  util::Status host;
  // A missing host does not fail the creation: the result is kept and reported by host_status.
  // When no host is required, the status stays the default success.
  if (init_->require_tray_host) host = wait_for_tray_host(init_->tray_host_wait);

  auto tray = std::make_shared<GtkTrayImpl>(this, std::move(id), *indicator, std::move(host));
  tray_ = tray;
  return std::shared_ptr<framework::Tray>(std::move(tray));
}

util::Result<std::shared_ptr<framework::Menu>> GtkBackend::build_menu(const framework::MenuTree& tree) {
  if (!is_main_thread()) return util::fail("menus can only be built on the main thread");
  if (auto st = framework::check_menu_tree(tree); !st) return util::fail(st.error());
  if (auto st = check_texts(tree); !st) return util::fail(st.error());
  auto widgets = std::make_shared<MenuWidgets>();
  widgets->root = gtk_menu_new();
  // A new GTK widget may carry only a floating reference. Sinking it gives us a real one, which
  // the MenuWidgets destructor gives back.
  g_object_ref_sink(widgets->root);
  add_entries(this, widgets->root, tree, *widgets);
  // GTK menu items start hidden, so without this call the menu would open empty.
  gtk_widget_show_all(widgets->root);
  return std::shared_ptr<framework::Menu>(std::make_shared<GtkMenuImpl>(std::move(widgets)));
}

void GtkBackend::set_menu_handler(std::function<void(const std::string& id)> handler) {
  // The handler is read on the main thread without a lock, so setting it from another thread would
  // be a data race.
  if (!is_main_thread()) {
    log_at(Level::Warn, "The menu handler can only be set on the main thread; ignored");
    return;
  }
  menu_handler_ = std::move(handler);
}

void GtkBackend::dispatch_menu(const std::string& id) {
  if (!menu_handler_) return;
  auto handler = menu_handler_;  // the handler may replace itself
  try {
    handler(id);
  } catch (...) {
    log_at(Level::Error, "The menu handler failed for {}: {}", id, describe(std::current_exception()));
  }
}

// Leaves the stored list empty, so a second call returns nothing.
std::vector<std::string> GtkBackend::take_test_activations() { return std::exchange(hooks_.activate, {}); }

// Blocks the calling thread until the dialog is answered. On the main thread that would be a
// deadlock, as the same thread has to show the dialog and process the click.
util::Result<int> GtkBackend::show_dialog(DialogSpec spec) {
  if (is_main_thread()) return util::fail("dialogs are refused on the main thread");
  auto wait = std::make_shared<DialogWait>();
  {
    std::lock_guard lock(dialogs_mu_);
    // Check and insertion are one step under the lock. If the loop could end between them, run
    // would miss this wait and the thread would never wake.
    if (loop_ended_) return util::fail("the dialog cannot be shown: the desktop loop has ended");
    pending_dialogs_.insert(wait);
  }
  post_to_main([this, wait, spec = std::move(spec)] { show_dialog_now(wait, spec); }, G_PRIORITY_DEFAULT);
  {
    std::unique_lock lock(wait->mu);
    // The condition covers spurious wake-ups and an answer that arrived before the wait began.
    wait->cv.wait(lock, [&] { return wait->done; });
  }
  {
    std::lock_guard lock(dialogs_mu_);
    pending_dialogs_.erase(wait);
  }
  // Read without the wait's mutex: the fields were written before done was seen under it, and
  // finish ignores every later call.
  if (wait->aborted) return util::fail("the dialog was not answered: the desktop loop has ended");
  return wait->response;
}

void GtkBackend::show_dialog_now(const std::shared_ptr<DialogWait>& wait, const DialogSpec& spec) {
  // The wait may have been ended while this task was still queued; nobody would receive the answer
  // then, so no dialog is shown.
  if (wait->is_done()) return;
  std::string title = valid_utf8(spec.title);
  std::string text = valid_utf8(spec.text);
  // The text is an argument of "%s", never the format, and carries no markup. A question
  // shows the kind it was given too (the info icon by default), not GTK's question icon.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(spec.kind),
                                             spec.question ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
  if (!dialog) {
    // The caller is still blocked, so each way out of this function without a dialog has to finish
    // the wait.
    wait->finish(GTK_RESPONSE_NONE);
    return;
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (spec.question) {
    // Buttons appear in the order they are added, so cancel comes before the confirming one.
    for (const auto& [label, response] : {std::pair{valid_utf8(spec.cancel_label), GTK_RESPONSE_CANCEL},
                                          std::pair{valid_utf8(spec.ok_label), GTK_RESPONSE_OK}}) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
      // Shown as written: an underscore is no mnemonic marker.
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
  }
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), new WaitPtr(wait), delete_wait,
                        GConnectFlags(0));
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_dialog_destroy), new WaitPtr(wait), delete_wait,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  GtkMessageType shown_type = GTK_MESSAGE_OTHER;
  // Read back from the widget, so the log reports what GTK really shows and not what was asked
  // for.
  g_object_get(dialog, "message-type", &shown_type, nullptr);
  log_at(Level::Debug, "Dialog shown ({}): {}", message_type_name(shown_type), title);
  // Each dialog uses up one answer. With "ok,cancel" the first dialog gets ok, the second cancel,
  // and a third waits for the user.
  if (!hooks_.responses.empty()) {
    // The extra reference keeps the widget valid for the timer if the user closes the dialog
    // first; delete_test_answer drops it.
    auto* answer = new TestAnswer{GTK_WIDGET(g_object_ref(dialog)), hooks_.responses.front(), wait};
    hooks_.responses.pop_front();
    g_timeout_add_full(G_PRIORITY_DEFAULT, TEST_ANSWER_DELAY_MS, give_test_answer, answer, delete_test_answer);
  }
}

util::Status GtkBackend::message(std::string title, std::string text, MessageKind kind) {
  DialogSpec spec;
  spec.kind = kind;
  spec.title = std::move(title);
  spec.text = std::move(text);
  // Which way the message was dismissed does not matter: closing the window is a success like
  // pressing OK. Only a dialog that could not be shown or was cut off by the loop's end is an
  // error.
  auto response = show_dialog(std::move(spec));
  if (!response) return util::fail(response.error());
  return {};
}

util::Result<bool> GtkBackend::ask(std::string title, std::string text, std::string ok_label,
                                   std::string cancel_label) {
  DialogSpec spec;
  spec.question = true;
  spec.kind = MessageKind::Info;
  spec.title = std::move(title);
  spec.text = std::move(text);
  spec.ok_label = std::move(ok_label);
  spec.cancel_label = std::move(cancel_label);
  auto response = show_dialog(std::move(spec));
  if (!response) return util::fail(response.error());
  // Closing the window gives some other response and so counts as no. An error is kept apart from
  // that, so a caller can tell a refusal from a question never answered.
  return *response == GTK_RESPONSE_OK;
}

// --- notifications and the opener --------------------------------------------------------

util::Status show_notification(const framework::GtkBackendInit& init, const std::string& title,
                               const std::string& body) {
  // libnotify's own state (its application name, its bus proxy) is process-wide.
  static std::mutex notify_mu;
  // Held until the notification has been sent, so calls from several threads go out one after
  // another.
  std::lock_guard lock(notify_mu);
  if (!notify_is_initted()) {
    // Applies to the whole process from the first notification on; later calls skip this block and
    // keep the name.
    std::string app_name = valid_utf8(init.product_name.empty() ? init.identifier : init.product_name);
    if (!notify_init(app_name.c_str())) return util::fail("cannot initialise libnotify");
  }
  std::string summary = valid_utf8(title);
  std::string plain = valid_utf8(body);
  // Notification servers read the body as markup: ours is plain text.
  gchar* escaped = g_markup_escape_text(plain.c_str(), -1);
  // The application's icon by name, and its launcher entry, by which servers group and
  // theme our notifications; the icon's file too, for servers whose theme lacks it.
  const std::string& identifier = init.identifier;
  NotifyNotification* n =
      notify_notification_new(summary.c_str(), escaped, identifier.empty() ? nullptr : identifier.c_str());
  // libnotify made its own copy of the body, so the escaped text can go.
  g_free(escaped);
  if (!identifier.empty()) notify_notification_set_hint_string(n, "desktop-entry", identifier.c_str());
  if (std::string image = notification_image(init.icon_theme_dir, identifier); !image.empty())
    notify_notification_set_hint_string(n, "image-path", image.c_str());
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    // The message belongs to the error object and has to be copied before that is freed. GLib may
    // report a failure without setting an error, hence the fallback.
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return util::fail("cannot show the notification: " + why);
  }
  return {};
}

util::Status GtkBackend::notify(std::string title, std::string body) { return show_notification(*init_, title, body); }

util::Status GtkBackend::open(std::string uri_or_path) {
  // Calling an empty std::function would throw, so the missing opener is reported as an ordinary
  // error.
  if (!init_->open_detached) return util::fail("no opener is configured");
  return init_->open_detached(uri_or_path);
}

}  // namespace korvane_gtk
