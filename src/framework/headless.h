// The headless desktop backend: no toolkit, no display. The loop is a queue on the main
// thread; what a desktop would show is written to a journal; dialogs are answered from a
// script.
//
// Journal: one JSON object per entry, in memory and, when KORVANE_DESKTOP_HEADLESS_JOURNAL
// names a file, appended to it as JSON lines:
//   {"type":"tray","id":..,"tooltip":..,"template":bool,"width":n,"height":n,"rgba":base64}
//   {"type":"menu","items":[{"id":..,"text":..,"enabled":bool[,"submenu":[...]]} | {"separator":true}]}
//   {"type":"label","id":..,"text":..}        a menu item's new text
//   {"type":"enabled","id":..,"enabled":bool} a menu item's new state
//   {"type":"notify","title":..,"body":..}
//   {"type":"dialog","kind":"info|warning|error","title":..,"text":..,"buttons":[..],"answer":..}
//   {"type":"open","uri":..}                  never starts a browser
//
// Script (KORVANE_DESKTOP_HEADLESS_SCRIPT, JSON lines; or HeadlessScript in-process):
//   {"answer":"ok|cancel|close|fail|panic"}   dialog answers, first in first out
//   {"click":"<menu id>","after_ms":n}        a click on an enabled menu item of the tray
//   {"tray":"click|double_click|enter|move|leave","button":"left|right|middle",
//    "state":"up|down","after_ms":n}          a tray icon event
//   {"fail":"create_tray|tray_host|build_menu|set_text|notify|open"[,"id":"<menu id>"][,"panic":true]}
//                                             an injected failure (or thrown exception);
//                                             tray_host: the tray is made, with its menu,
//                                             but its host_status reports no tray host
// Clicks and tray events run in order on a timer of their own once the loop runs: each
// waits after_ms from the one before, then for the tray (with its menu and a handler)
// to exist. With no dialog answer left, message returns at once and ask answers false:
// the dialog cannot be shown.
//
// A tray exists only when a journal or a script is in use (tests). Plain headless has
// none: create_tray fails with "no system tray in headless mode".
//
// The journal and the script are accepted only as regular files owned by this user, never
// through a symbolic link; a missing journal is created (0600, exclusively).
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ui_backend.h"
#include "json/value.h"
#include "util/error.h"

namespace framework {

inline constexpr const char* HEADLESS_JOURNAL_ENV = "KORVANE_DESKTOP_HEADLESS_JOURNAL";
inline constexpr const char* HEADLESS_SCRIPT_ENV = "KORVANE_DESKTOP_HEADLESS_SCRIPT";

enum class DialogAnswer {
  Ok,      // the first button
  Cancel,  // the second button
  Close,   // the window closed
  Fail,    // the dialog could not be shown (an error)
  Panic,   // an exception inside the dialog call
};

// A timed step of the script.
struct ScriptStep {
  enum class Kind { Click, Tray };
  Kind kind = Kind::Click;
  std::string id;   // Click: the menu id
  TrayEvent event;  // Tray
  std::chrono::milliseconds after{0};
};

struct InjectedFailure {
  enum class Op { CreateTray, TrayHost, BuildMenu, SetText, Notify, Open };
  Op op = Op::CreateTray;
  std::optional<std::string> id;  // BuildMenu and SetText: only this menu id
  bool panic = false;             // throw instead of returning an error
};

struct HeadlessScript {
  std::deque<DialogAnswer> answers;
  std::vector<ScriptStep> steps;
  std::vector<InjectedFailure> failures;

  // Parses JSON lines (blank lines are skipped). Errors name the line:
  // "line 3: unknown dialog answer \"maybe\"".
  static util::Result<HeadlessScript> parse(std::string_view text);
};

struct HeadlessOptions {
  std::optional<std::filesystem::path> journal_path;
  std::optional<std::filesystem::path> script_path;
  // An in-process script (unit tests); counts as a script in use.
  std::optional<HeadlessScript> script;
  // A tray exists even without a journal or a script (unit tests).
  bool tray = false;

  // The journal and script paths from the environment (unset or empty: none).
  static HeadlessOptions from_env();
};

class HeadlessBackend final : public UiBackend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  // A refused journal or script file is logged at WARN and left out.
  static std::shared_ptr<HeadlessBackend> create(HeadlessOptions options);
  ~HeadlessBackend() override;

  std::string_view name() const override { return "headless"; }
  void run(std::function<bool(const LoopEvent&)> on_event) override;
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void request_exit(int code) override;
  util::Result<std::shared_ptr<Tray>> create_tray(std::string id, Image image, bool is_template,
                                                  std::string tooltip) override;
  util::Result<std::shared_ptr<Menu>> build_menu(const MenuTree& tree) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;
  util::Status message(std::string title, std::string text, MessageKind kind) override;
  util::Result<bool> ask(std::string title, std::string text, std::string ok_label, std::string cancel_label) override;
  util::Status notify(std::string title, std::string body) override;
  util::Status open(std::string uri_or_path) override;

  // --- in-process API (tests) --------------------------------------------------------
  // The journal entries so far.
  std::vector<json::Value> journal() const;
  // The entries of one type ("open", "dialog", ...).
  std::vector<json::Value> journal_of(std::string_view type) const;
  void push_answer(DialogAnswer answer);
  void inject(InjectedFailure failure);
  void clear_failures();
  // Whether a tray can be created (a journal or script is in use, or options.tray).
  bool tray_enabled() const;
  bool has_tray() const;
  bool tray_has_menu() const;
  bool tray_has_event_handler() const;
  bool has_menu_handler() const;
  // The current text and state of an item of the most recently built menu.
  std::optional<std::string> item_text(std::string_view id) const;
  std::optional<bool> item_enabled(std::string_view id) const;
  // Posts a click on a menu item as a user would make it: it reaches the menu handler
  // only when the item is an enabled item (not a submenu) of the tray's menu.
  void click(std::string id);
  // Posts a tray event for the tray's handler.
  void send_tray_event(TrayEvent event);
  // Makes the calling thread the main thread (for tests that drive the queue
  // themselves).
  void claim_main_thread();
  // Runs what is queued now, on the calling thread, which must be the main thread.
  // Returns how many were run.
  std::size_t run_pending();

  struct State;

 private:
  explicit HeadlessBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "ok", "cancel", "close", "fail", "panic".
std::string_view dialog_answer_name(DialogAnswer answer);

}  // namespace framework
