// The gtk desktop backend: the GLib main loop, an AppIndicator tray with a GtkMenu,
// GtkMessageDialog dialogs, libnotify notifications and the core's detached opener.
// Built into libkorvane_gtk.so; created by korvane_create_gtk_backend (module.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/ui_backend.h"

namespace korvane_gtk {

// Test-only hooks, read from the environment only when set:
//   KORVANE_DESKTOP_GTK_TEST_RESPONSES=ok,cancel,close  answers the next dialogs, in
//       order, shortly after each is shown: by clicking its OK or Cancel button, or by
//       closing its window;
//   KORVANE_DESKTOP_GTK_TEST_ACTIVATE=id,id             activates these items of the
//       first menu attached to the tray, as a click would.
struct TestHooks {
  std::deque<std::string> responses;
  std::vector<std::string> activate;

  static constexpr const char* RESPONSES_ENV = "KORVANE_DESKTOP_GTK_TEST_RESPONSES";
  static constexpr const char* ACTIVATE_ENV = "KORVANE_DESKTOP_GTK_TEST_ACTIVATE";

  static TestHooks from_env();
  bool active() const { return !responses.empty() || !activate.empty(); }
};

// A libnotify notification from the application `init` describes (its name, its icon by
// name and as a file, its launcher entry); the body is plain text, escaped here. Any
// thread; the toolkit need not be initialised.
util::Status show_notification(const framework::GtkBackendInit& init, const std::string& title,
                               const std::string& body);

// Queues `fn` on GLib's default main context (g_idle_add_full with a heap
// std::function); any thread, never waits, always runs later.
void post_to_main(std::function<void()> fn, int priority);

class GtkBackend final : public framework::UiBackend {
 public:
  // The toolkit must be initialised already, on the calling thread (which counts as the
  // main thread until `run` claims one).
  GtkBackend(const framework::GtkBackendInit* init, TestHooks hooks);
  ~GtkBackend() override;

  std::string_view name() const override { return "gtk"; }

  void run(std::function<bool(const framework::LoopEvent&)> on_event) override;
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void request_exit(int code) override;

  util::Result<std::shared_ptr<framework::Tray>> create_tray(std::string id, framework::Image image,
                                                             bool is_template, std::string tooltip) override;
  util::Result<std::shared_ptr<framework::Menu>> build_menu(const framework::MenuTree& tree) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;

  util::Status message(std::string title, std::string text, framework::MessageKind kind) override;
  util::Result<bool> ask(std::string title, std::string text, std::string ok_label,
                         std::string cancel_label) override;
  util::Status notify(std::string title, std::string body) override;
  util::Status open(std::string uri_or_path) override;

  // Main thread: hands an activated menu item's id to the menu handler.
  void dispatch_menu(const std::string& id);
  // Main thread: the test hook's activations, once, for the first menu attached.
  std::vector<std::string> take_test_activations();

  struct DialogWait;

 private:
  struct DialogSpec;

  void deliver(const framework::LoopEvent& event);
  util::Result<int> show_dialog(DialogSpec spec);
  void show_dialog_now(const std::shared_ptr<DialogWait>& wait, const DialogSpec& spec);

  const framework::GtkBackendInit* init_;
  std::atomic<std::thread::id> main_thread_;

  // Main thread only.
  TestHooks hooks_;
  std::function<bool(const framework::LoopEvent&)> on_event_;
  bool stopping_ = false;
  std::shared_ptr<framework::Tray> tray_;
  std::function<void(const std::string&)> menu_handler_;

  // Dialogs waiting for an answer; failed when the loop ends.
  std::mutex dialogs_mu_;
  std::set<std::shared_ptr<DialogWait>> pending_dialogs_;
  bool loop_ended_ = false;
};

}  // namespace korvane_gtk
