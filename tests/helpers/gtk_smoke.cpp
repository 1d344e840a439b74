// Drives the real gtk module (libkorvane_gtk.so, loaded with dlopen, not through the
// core's loader) on a live display; run by tests/framework/gtk_smoke.sh under Xvfb with a
// session bus. Checks state, never pixels; prints "FAIL: ..." for each failed check and
// exits 1 when there was one.
//
//   gtk_smoke MODULE full ICON_DIR TAG   tray, menu, re-label from another thread,
//                                        notification (summary TAG), dialogs answered by
//                                        the module's test hook, opener, exit
//   gtk_smoke MODULE late ICON_DIR TAG THEME_DIR
//                                        started with no tray host: the tray is made all
//                                        the same (its host_status says there is none),
//                                        with the themed icons of THEME_DIR, and a
//                                        notification (summary TAG) is shown; prints
//                                        "late: tray ready", then "menu: ID" for each
//                                        activated item, while the script brings tray
//                                        hosts and takes them away; ends at "quit"
//   gtk_smoke MODULE baddir ICON_DIR     a non-private icon directory is refused
//   gtk_smoke MODULE lost ICON_DIR       the X connection dies: the module runs
//                                        on_display_lost (which prints "display lost
//                                        hook ran") and ends the process with status 1
#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/ui_backend.h"

namespace {

using framework::GtkBackendInit;
using framework::LoopEvent;
using framework::MenuEntry;
using framework::UiBackend;
namespace fs = std::filesystem;

// Guards failures, log_records and opened, and keeps the lines written under it from mixing,
// because checks and log records can come from the worker threads as well as from the main thread.
// It is not recursive, so code that holds it must not call anything that takes it again, such as
// say or the hooks that make_init installs.
std::mutex mu;
// Failed checks are collected here rather than ending the run, and main turns a non-empty list
// into exit status 1.
std::vector<std::string> failures;
// Owns copies of its strings, because the log hook is handed string views that need not outlive
// the call.
struct LogRecord {
  logging::Level level;
  std::string target;
  std::string message;
};
std::vector<LogRecord> log_records;
std::vector<std::string> opened;

// Prints a failure at once, so it is on standard error even if the process dies later, and lets
// the run go on. The text in what is built before ok is looked at, which is why callers choose the
// error text with a conditional: reading error() of a result that succeeded must be avoided even
// for a check that passes.
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::lock_guard lock(mu);
  failures.push_back(what);
  std::cerr << "FAIL: " << what << std::endl;
}

template <class T>
std::string error_of(const util::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// A 36 x 36 template glyph: a black disc with a soft edge.
framework::Image template_image() {
  // Only the alpha byte of each pixel is written below; the colour bytes keep the 0 from resize,
  // which makes the glyph black.
  framework::Image img;
  img.width = 36;
  img.height = 36;
  img.rgba.resize(36 * 36 * 4, 0);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 36; ++x) {
      // The middle of the pixels 0 to 35 is 17.5, so the disc is symmetric. Distances stay squared
      // and are compared with 196 and 256: pixel (17, 17) has d = 0.5 and gets 255, pixel (32, 17)
      // has d = 210.5 and gets the edge's 128, and pixel (0, 17) has d = 306.5 and stays
      // transparent.
      double dx = x - 17.5, dy = y - 17.5;
      double d = dx * dx + dy * dy;
      uint8_t a = d < 14 * 14 ? 255 : d < 16 * 16 ? 128 : 0;
      img.rgba[(y * 36 + x) * 4 + 3] = a;
    }
  return img;
}

// The expected clicks, relabels and log lines in run_full and run_late name these ids, so a change
// here needs a matching one there. Two items start disabled: status, which run_full relabels, and
// vantor_beta, which its worker enables.
framework::MenuTree smoke_tree() {
  return {
      MenuEntry::item("open_dashboard", "Open Dashboard"),
      MenuEntry::separator(),
      MenuEntry::item("status", "Status: Starting...", false),
      MenuEntry::submenu("backend", "Backend",
                         {MenuEntry::item("vantor_stable", "● Korvane Vantor (stable)"),
                          MenuEntry::item("vantor_beta", "○ Korvane Vantor (beta)", false)}),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quit"),
  };
}

// The hooks capture nothing and work on file-level state, so the returned struct can be moved and
// copied freely, as main does for its ABI check.
GtkBackendInit make_init(const fs::path& icon_dir) {
  GtkBackendInit init;
  init.identifier = "io.korvane.desktop";
  init.product_name = "Korvane Vantor";
  init.icon_dir = icon_dir;
  init.log = [](logging::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu);
    std::cerr << "[" << logging::level_name(level) << " " << target << "] " << message << std::endl;
    log_records.push_back({level, std::string(target), std::string(message)});
  };
  init.on_display_lost = [] {
    // Goes straight to write(2), with no lock and no stream buffer, so the line is out even though
    // the process ends right after the hook. The - 1 leaves out the terminating NUL.
    static const char line[] = "display lost hook ran\n";
    (void)!::write(1, line, sizeof line - 1);
  };
  init.open_detached = [](const std::string& target) -> util::Status {
    std::lock_guard lock(mu);
    // Only records the target and reports success; nothing is launched, and run_full compares the
    // list afterwards.
    opened.push_back(target);
    return {};
  };
  return init;
}

// Searches all records so far for an exact match of the three fields; it says nothing about the
// order or the number of such records.
bool logged(logging::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mu);
  for (const auto& r : log_records)
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

// The width and height from a PNG file's IHDR chunk, or 0 x 0.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char h[24] = {};
  // The 24 bytes reach just to the end of the height field. A missing or shorter file gives 0 x 0,
  // which then fails the caller's size check.
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return {0, 0};
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(h, sig, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return {0, 0};
  // Each byte is widened before the shift, since a plain unsigned char would be promoted to int
  // and a top byte of 0x80 or more would shift into the sign bit. The bytes 0, 0, 0, 36 give 36.
  auto be32 = [](const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
  return {be32(h + 16), be32(h + 20)};
}

// Checks what only the test's known GTK noise may log at ERROR.
void check_no_unexpected_errors() {
  std::lock_guard lock(mu);
  // AppIndicator's XEmbed fallback (a GtkStatusIcon) provokes this GDK critical on its
  // own whenever an XEmbed tray embeds it; it is no fault of ours.
  const std::string known = "gdk_window_thaw_toplevel_updates: assertion";
  // Appends to failures directly because mu is already held here and check would lock it again.
  // The record's text has already gone to standard error through the log hook.
  for (const auto& r : log_records)
    if (r.level == logging::Level::Error && !(r.target == "gdk" && r.message.starts_with(known)))
      failures.push_back("unexpected error record: " + r.message);
}

// The flush of endl matters: a script that waits for these lines through a pipe would otherwise
// see them late.
void say(const std::string& line) {
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

// The Ready callback builds the tray and the menu on the main thread, then starts a worker for the
// calls that must come from another thread or that wait for an answer. The worker's exit request
// ends the loop, and what it gathered is checked after the join.
int run_full(UiBackend& ui, const fs::path& icon_dir, const std::string& tag, void* module) {
  std::vector<std::string> events;  // main thread only
  std::vector<std::string> clicked;
  std::shared_ptr<framework::Tray> tray;
  std::shared_ptr<framework::Menu> menu;
  std::thread worker;
  // Stays -1 when the loop ends without an exit request, so the check for 7 fails in that case
  // too.
  int exit_code = -1;
  util::Status notified;
  util::Status message_result;
  std::vector<util::Result<bool>> answers;

  // A lookup through the module's handle also covers the libraries it depends on, so this is the
  // GLib that the module itself uses.
  auto g_log = reinterpret_cast<void (*)(const char*, int, const char*, ...)>(::dlsym(module, "g_log"));
  check(g_log != nullptr, "g_log is reachable through the module");

  // Queued before the loop exists; the check of events below expects it to run after Ready.
  ui.post([&] { events.push_back("posted-before-run"); });
  ui.run([&](const LoopEvent& ev) -> bool {
    if (ev.kind == LoopEvent::Kind::ExitRequested) {
      events.push_back("exit");
      exit_code = ev.code;
      return true;
    }
    events.push_back("ready");
    check(ui.is_main_thread(), "the loop runs on the main thread");
    auto refused = ui.message("t", "x", framework::MessageKind::Info);
    check(!refused && refused.error().message() == "dialogs are refused on the main thread",
          "message on the main thread is refused: " + error_of(refused));
    check(!ui.ask("t", "x", "OK", "Cancel"), "ask on the main thread is refused");

    auto created = ui.create_tray("main", template_image(), true, "Korvane Vantor");
    check(created.has_value(), "create_tray: " + error_of(created));
    // Returning true ends the loop at once. The worker has not been started then, so the joinable
    // test after the loop skips the join.
    if (!created) return true;
    tray = *created;
    check(tray->id() == "main", "tray id");
    auto host = tray->host_status();
    check(host.has_value(), "a tray host is there: " + (host ? std::string() : host.error().message()));
    check(!ui.create_tray("again", template_image(), true, "x"), "a second tray is refused");

    framework::MenuTree dup = {MenuEntry::item("a", "A"), MenuEntry::item("a", "B")};
    check(!ui.build_menu(dup), "a tree with a duplicate id is refused");
    auto built = ui.build_menu(smoke_tree());
    check(built.has_value(), "build_menu: " + error_of(built));
    if (!built) return true;
    menu = *built;
    check(menu->item("missing") == nullptr, "no handle for an unknown id");
    check(menu->item("status") && menu->item("status")->id() == "status", "handle for status");
    check(menu->item("backend") != nullptr, "handle for a submenu title");
    ui.set_menu_handler([&](const std::string& id) { clicked.push_back(id); });
    auto attached = tray->set_menu(menu);
    check(attached.has_value(), "set_menu: " + error_of(attached));

    // The worker writes notified, message_result and answers without a lock; that holds only
    // because the main thread reads them after the join.
    worker = std::thread([&, g_log] {
      check(!ui.is_main_thread(), "a worker is not the main thread");
      check(!ui.create_tray("w", template_image(), true, "x"), "create_tray off the main thread is refused");
      check(!ui.build_menu(smoke_tree()), "build_menu off the main thread is refused");
      // Success here means only that the new text was accepted; the log check after the loop shows
      // that it was applied.
      auto relabel = menu->item("status")->set_text("Status: Running");
      check(relabel.has_value(), "set_text from a worker: " + error_of(relabel));
      // The byte 0xff occurs nowhere in valid UTF-8. The space after it also ends the hex escape,
      // which would otherwise take in following hex digits.
      check(!menu->item("status")->set_text("bad \xff text"), "set_text refuses invalid UTF-8");
      check(menu->item("vantor_beta")->set_enabled(true).has_value(), "set_enabled from a worker");
      if (g_log) g_log("Gtk", 1 << 4 /* G_LOG_LEVEL_WARNING */, "%s", "smoke warning in GTK's domain");
      notified = ui.notify(tag, "Body <b>not bold</b> & 100% {x}");
      message_result = ui.message("Smoke notice", "Shown literally: %s %n <b>no markup</b>",
                                  framework::MessageKind::Warning);
      // The three questions are identical, so only their order ties each one to the answer that
      // the test hook gives. Adding or moving one shifts the indexes checked below.
      answers.push_back(ui.ask("Smoke question", "Proceed?", "Proceed", "Not_now"));  // ok
      answers.push_back(ui.ask("Smoke question", "Proceed?", "Proceed", "Not_now"));  // cancel
      answers.push_back(ui.ask("Smoke question", "Proceed?", "Proceed", "Not_now"));  // close
      check(ui.open("http://127.0.0.1:6052/").has_value(), "open");
      ui.request_exit(7);
    });
    // Keeps the loop running, which the worker's calls depend on.
    return false;
  });
  if (worker.joinable()) worker.join();

  check(events.size() >= 3 && events[0] == "ready" && events[1] == "posted-before-run" && events.back() == "exit",
        "Ready comes first, then what was posted before run, and the loop ends at the exit request");
  check(exit_code == 7, "exit code 7, got " + std::to_string(exit_code));
  // The disabled status item and the submenu title backend must not appear here; the comparison
  // also fixes the order of the clicks.
  check(clicked == std::vector<std::string>{"open_dashboard", "vantor_stable", "quit"},
        "only enabled leaf items reach the menu handler");
  check(logged(logging::Level::Debug, "korvane_desktop::framework::gtk", "Menu item status relabelled: Status: Running"),
        "the re-label was applied on the main thread");
  check(logged(logging::Level::Debug, "korvane_desktop::framework::gtk", "Menu item vantor_beta enabled"),
        "set_enabled was applied on the main thread");
  check(logged(logging::Level::Warn, "gtk", "smoke warning in GTK's domain"), "GLib records reach init.log");
  check(logged(logging::Level::Debug, "korvane_desktop::framework::gtk", "Dialog shown (warning): Smoke notice"),
        "a message shows the kind it was given");
  check(logged(logging::Level::Debug, "korvane_desktop::framework::gtk", "Dialog shown (info): Smoke question"),
        "a question shows the info kind");
  check(notified.has_value(), "notify: " + (notified ? std::string() : notified.error().message()));
  check(message_result.has_value(), "message: " + (message_result ? std::string() : message_result.error().message()));
  check(answers.size() == 3, "three questions asked");
  // Guards the indexing, since check does not stop the run when the count is wrong.
  if (answers.size() == 3) {
    // The first operand asks whether the question gave an answer at all, the second which one.
    check(answers[0] && *answers[0] == true, "OK answers true");
    check(answers[1] && *answers[1] == false, "Cancel answers false");
    check(answers[2] && *answers[2] == false, "closing the window answers false");
  }
  {
    std::lock_guard lock(mu);
    check(opened == std::vector<std::string>{"http://127.0.0.1:6052/"}, "open goes to init.open_detached");
  }
  check_no_unexpected_errors();

  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory fails S_ISDIR. The mask drops
  // the file type bits: a mode of 040700 becomes 0700.
  check(::lstat(icon_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700,
        "the icon directory is private (0700)");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(icon_dir)) entries.push_back(e.path().filename().string());
  // Comparing the whole listing also catches a leftover temporary file. With a single expected
  // entry, the unspecified order of directory_iterator does not matter.
  check(entries == std::vector<std::string>{"tray-icon.png"}, "the icon directory holds only tray-icon.png");
  auto [w, h] = png_size(icon_dir / "tray-icon.png");
  check(w == 36 && h == 36, "the icon is a 36 x 36 PNG");

  ui.post([] {});  // posting after the loop has ended neither blocks nor crashes
  return 0;
}

// Ends only when the script activates quit, whose handler requests exit code 0; the other
// activated items are just echoed for the script to read.
int run_late(UiBackend& ui, const fs::path& icon_dir, const std::string& tag) {
  std::vector<std::string> clicked;  // main thread only
  std::shared_ptr<framework::Tray> tray;
  std::shared_ptr<framework::Menu> menu;
  int exit_code = -1;
  ui.run([&](const LoopEvent& ev) -> bool {
    if (ev.kind == LoopEvent::Kind::ExitRequested) {
      exit_code = ev.code;
      return true;
    }
    auto created = ui.create_tray("main", template_image(), true, "Korvane Vantor");
    check(created.has_value(), "create_tray without a host still makes the tray: " + error_of(created));
    if (!created) return true;
    tray = *created;
    auto host = tray->host_status();
    check(!host && host.error().message() == "no system tray host on this desktop",
          "host_status names the missing host: " + (host ? std::string("(no error)") : host.error().message()));
    auto built = ui.build_menu(smoke_tree());
    check(built.has_value(), "build_menu: " + error_of(built));
    if (!built) return true;
    menu = *built;
    ui.set_menu_handler([&](const std::string& id) {
      clicked.push_back(id);
      say("menu: " + id);
      if (id == "quit") ui.request_exit(0);
    });
    auto attached = tray->set_menu(menu);
    check(attached.has_value(), "set_menu: " + error_of(attached));
    // Runs beside the loop and is not joined, so it copies tag and refers only to ui, which main
    // does not destroy. The ready line comes after notify has returned, with the tray, the menu
    // and the handler already in place.
    std::thread([&ui, tag] {
      auto shown = ui.notify(tag, "The application's icon");
      check(shown.has_value(), "notify: " + (shown ? std::string() : shown.error().message()));
      say("late: tray ready");
    }).detach();
    return false;
  });
  check(exit_code == 0, "the loop ended at the exit request of quit");
  check(clicked == std::vector<std::string>{"open_dashboard", "quit"},
        "the menu worked through the XEmbed tray, then through the StatusNotifier host");
  std::error_code ec;
  check(!fs::exists(icon_dir, ec), "with the themed icons no icon file is written");
  check_no_unexpected_errors();
  return 0;
}

// The callback returns true on every path, so the loop ends with its first event. Only a part of
// the error text is compared, which leaves room for the directory's path around it.
int run_create_tray_fails(UiBackend& ui, const std::string& expected) {
  ui.run([&](const LoopEvent& ev) -> bool {
    if (ev.kind != LoopEvent::Kind::Ready) return true;
    auto created = ui.create_tray("main", template_image(), true, "Korvane Vantor");
    std::string why = error_of(created);
    check(!created && why.find(expected) != std::string::npos,
          "create_tray fails with \"" + expected + "\", got: " + why);
    return true;
  });
  return 0;
}

// Cuts the display connection under GDK (through the libraries the module loaded), as a
// dying X server would. The module's I/O error handler must then end the process.
int run_display_lost(UiBackend& ui, void* module) {
  // The functions are declared with void* in place of the GDK and Xlib types, so no GTK header is
  // needed here. They come from the module's own libraries and therefore see its display.
  auto get_default = reinterpret_cast<void* (*)()>(::dlsym(module, "gdk_display_get_default"));
  auto get_xdisplay = reinterpret_cast<void* (*)(void*)>(::dlsym(module, "gdk_x11_display_get_xdisplay"));
  auto connection_number = reinterpret_cast<int (*)(void*)>(::dlsym(module, "XConnectionNumber"));
  check(get_default && get_xdisplay && connection_number, "GDK and Xlib are reachable through the module");
  if (!get_default || !get_xdisplay || !connection_number) return 1;
  ui.run([&](const LoopEvent& ev) -> bool {
    if (ev.kind != LoopEvent::Kind::Ready) return true;
    // shutdown is used on this descriptor rather than close: Xlib keeps a valid number and simply
    // finds the connection ended when it next reads.
    int fd = connection_number(get_xdisplay(get_default()));
    ::shutdown(fd, SHUT_RDWR);
    ui.post([] {});  // wakes the loop, which now reads from the dead connection
    return false;
  });
  // Reached only when the process was not ended inside the loop. The exit status is 1 either way,
  // so the hook's line or this FAIL line tells the two outcomes apart.
  check(false, "the loop survived the loss of the display");
  return 1;
}

}  // namespace

// Exits 2 for bad usage or an unknown mode, 3 when the module or its backend cannot be had, 1 when
// a check failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: gtk_smoke MODULE full|late|baddir|lost ICON_DIR [TAG [THEME_DIR]]\n";
    return 2;
  }
  std::string mode = argv[2];
  fs::path icon_dir = argv[3];
  std::string tag = argc > 4 ? argv[4] : "gtk smoke";

  // RTLD_NOW makes an unresolved function fail here instead of in the middle of a run; RTLD_LOCAL
  // keeps the module's symbols out of the global scope, hence the lookups through its handle.
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::cerr << "cannot load the module: " << ::dlerror() << "\n";
    return 3;
  }
  auto factory = reinterpret_cast<framework::GtkBackendFactory>(::dlsym(module, framework::GTK_FACTORY_SYMBOL));
  if (!factory) {
    std::cerr << "the module has no " << framework::GTK_FACTORY_SYMBOL << "\n";
    return 3;
  }
  // Kept for the rest of the process, as the module expects.
  auto* init = new GtkBackendInit(make_init(icon_dir));
  if (mode == "late") {
    init->tray_host_wait = std::chrono::milliseconds(300);
    init->icon_theme_dir = argc > 5 ? argv[5] : "";
  } else if (mode == "baddir") {
    init->require_tray_host = false;
  } else {
    const char* require = std::getenv("KORVANE_DESKTOP_TRAY_REQUIRE_HOST");
    // Only the exact value 0 lifts the requirement; an unset variable or any other value keeps it.
    init->require_tray_host = !(require && std::string_view(require) == "0");
  }

  // This must come before the real call: once a backend exists, a second one is refused anyway,
  // and the null result would no longer show that the version was compared.
  GtkBackendInit other = *init;
  other.abi_version = framework::UI_BACKEND_ABI_VERSION + 1;
  check(factory(&other) == nullptr, "a module refuses an init of another ABI version");

  UiBackend* ui = factory(init);
  if (!ui) {
    std::cerr << "the factory returned no backend\n";
    return 3;
  }
  check(ui->name() == "gtk", "backend name");
  check(factory(init) == nullptr, "a second backend in one process is refused");

  // The runners' return values are not used; failures alone decides the result below.
  if (mode == "full") run_full(*ui, icon_dir, tag, module);
  else if (mode == "late") run_late(*ui, icon_dir, tag);
  else if (mode == "baddir") run_create_tray_fails(*ui, "is not private (mode 0755)");
  else if (mode == "lost") run_display_lost(*ui, module);
  else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }

  std::lock_guard lock(mu);
  if (!failures.empty()) {
    std::cerr << failures.size() << " check(s) failed\n";
    return 1;
  }
  std::cout << "gtk_smoke " << mode << ": ok" << std::endl;
  return 0;
}
