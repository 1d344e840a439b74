/*
 * Stands in for a desktop: trays, menus, dialogs and notifications exist as entries in a journal,
 * and a script or the caller plays the user. The backend and the handles it gives out share one
 * State. Its task queue is drained on the main thread by run or run_pending, while a second mutex
 * guards the journal, menus, handlers and script data. Script answers and failures are looked up
 * as operations happen; clicks and tray events are replayed by a worker, which waits until the
 * tray and its handlers are set.
 */
#include "framework/headless.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "json/json.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "util/file_util.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::headless";
}

namespace framework {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_SCRIPT_BYTES = 1 << 20;

// Encodes groups of three bytes as four characters and then pads a remainder of one or two bytes.
// A single byte 0x4D becomes 0x4D0000, whose top two six-bit groups are 19 and 16, so the result
// is TQ==. No bytes give an empty string.
std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap round for fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Opens a file for the journal or the script: never through a link, only a regular file
// owned by this user. The journal is created when missing.
util::Result<int> open_private_file(const fs::path& path, bool for_journal) {
  util::RegularFileOptions options;
  if (for_journal) options.create_mode = 0600;
  auto opened =
      util::open_regular_file(path, for_journal ? util::FileAccess::Append : util::FileAccess::Read, options);
  if (!opened) {
    if (opened.error().os_error() == ELOOP) return util::fail("it is a symbolic link");
    return util::fail(std::move(opened.error()));
  }
  // The descriptor leaves its owner here, so the caller must close it: State does so for the
  // journal, create for the script.
  return opened->release();
}

util::Result<std::string> read_fd(int fd) {
  auto text = util::read_all(fd, MAX_SCRIPT_BYTES);
  if (!text && text.error().os_error() == EFBIG) return util::fail("larger than 1 MiB");
  return text;
}

// Mirrors the tree by recursion. A separator becomes an object with the single key separator; a
// submenu carries its children as a nested array, even when it has none.
json::Value menu_json(const std::vector<MenuEntry>& entries) {
  json::Array items;
  for (const auto& e : entries) {
    json::Object o;
    if (e.kind == MenuEntry::Kind::Separator) {
      o.push_back("separator", true);
    } else {
      o.push_back("id", e.id);
      o.push_back("text", e.text);
      o.push_back("enabled", e.enabled);
      if (e.kind == MenuEntry::Kind::Submenu) o.push_back("submenu", menu_json(e.children));
    }
    items.emplace_back(std::move(o));
  }
  return json::Value(std::move(items));
}

// Searches depth first, ignoring the ids of separators. With it, a failure tied to one item fails
// the whole build_menu, however deeply the item is nested.
bool tree_has_id(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const auto& e : entries) {
    if (e.kind != MenuEntry::Kind::Separator && e.id == id) return true;
    if (tree_has_id(e.children, id)) return true;
  }
  return false;
}

// The names go into error texts and equal those in OPS, so a message names an operation as a
// script does.
std::string_view op_name(InjectedFailure::Op op) {
  switch (op) {
    case InjectedFailure::Op::CreateTray:
      return "create_tray";
    case InjectedFailure::Op::TrayHost:
      return "tray_host";
    case InjectedFailure::Op::BuildMenu:
      return "build_menu";
    case InjectedFailure::Op::SetText:
      return "set_text";
    case InjectedFailure::Op::Notify:
      return "notify";
    case InjectedFailure::Op::Open:
      return "open";
  }
  return "?";
}

// --- the script's text form ----------------------------------------------------------

template <class E, size_t N>
std::optional<E> lookup(std::string_view name, const std::pair<std::string_view, E> (&table)[N]) {
  for (const auto& [n, v] : table)
    if (n == name) return v;
  return std::nullopt;
}

constexpr std::pair<std::string_view, DialogAnswer> ANSWERS[] = {
    {"ok", DialogAnswer::Ok},     {"cancel", DialogAnswer::Cancel}, {"close", DialogAnswer::Close},
    {"fail", DialogAnswer::Fail}, {"panic", DialogAnswer::Panic},
};
constexpr std::pair<std::string_view, TrayEvent::Kind> TRAY_KINDS[] = {
    {"click", TrayEvent::Kind::Click}, {"double_click", TrayEvent::Kind::DoubleClick},
    {"enter", TrayEvent::Kind::Enter}, {"move", TrayEvent::Kind::Move},
    {"leave", TrayEvent::Kind::Leave},
};
constexpr std::pair<std::string_view, TrayEvent::Button> BUTTONS[] = {
    {"left", TrayEvent::Button::Left}, {"right", TrayEvent::Button::Right}, {"middle", TrayEvent::Button::Middle}};
constexpr std::pair<std::string_view, TrayEvent::State> STATES[] = {{"up", TrayEvent::State::Up},
                                                                    {"down", TrayEvent::State::Down}};
constexpr std::pair<std::string_view, InjectedFailure::Op> OPS[] = {
    {"create_tray", InjectedFailure::Op::CreateTray},
    {"tray_host", InjectedFailure::Op::TrayHost},
    {"build_menu", InjectedFailure::Op::BuildMenu},
    {"set_text", InjectedFailure::Op::SetText},
    {"notify", InjectedFailure::Op::Notify},
    {"open", InjectedFailure::Op::Open},
};

// Turns a mistyped key into an error instead of ignoring it: an entry with click and delay fails
// on delay.
util::Status only_keys(const json::Object& o, std::initializer_list<std::string_view> allowed) {
  for (const auto& m : o.members()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || m.key == a;
    if (!ok) return util::fail("unexpected key " + util::quoted(m.key));
  }
  return {};
}

util::Result<std::string> string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return util::fail(fmt::format("\"{}\" must be a string", key));
  return v->as_string();
}

// A missing key means no delay. The form of the number is tested before its value is read, and the
// limit is inclusive: 3600000 passes, 3600001 does not.
util::Result<std::chrono::milliseconds> after_member(const json::Object& o) {
  const json::Value* v = o.find("after_ms");
  if (!v) return std::chrono::milliseconds(0);
  if (!v->is_number() || !v->as_number().is_plain_unsigned() || v->as_number().as_u64() > 3'600'000)
    return util::fail("\"after_ms\" must be a whole number of milliseconds (at most one hour)");
  return std::chrono::milliseconds(v->as_number().as_u64());
}

// The first key found, in the order answer, click, tray, fail, settles what the entry is, and
// only_keys then refuses keys that do not belong to it. An entry with both answer and click is
// thus an error, not two actions. The script is changed only after the checks of the entry have
// passed. Answers, steps and failures go to separate lists, so just the order within each list
// counts.
util::Status parse_line(const json::Object& o, HeadlessScript& script) {
  if (o.find("answer")) {
    if (auto st = only_keys(o, {"answer"}); !st) return st;
    auto name = string_member(o, "answer");
    if (!name) return util::fail(name.error());
    auto a = lookup(*name, ANSWERS);
    if (!a) return util::fail("unknown dialog answer " + util::quoted(*name));
    script.answers.push_back(*a);
    return {};
  }
  if (o.find("click")) {
    if (auto st = only_keys(o, {"click", "after_ms"}); !st) return st;
    auto id = string_member(o, "click");
    if (!id) return util::fail(id.error());
    auto after = after_member(o);
    if (!after) return util::fail(after.error());
    script.steps.push_back(ScriptStep{ScriptStep::Kind::Click, *id, {}, *after});
    return {};
  }
  if (o.find("tray")) {
    if (auto st = only_keys(o, {"tray", "button", "state", "after_ms"}); !st) return st;
    auto kind_name = string_member(o, "tray");
    if (!kind_name) return util::fail(kind_name.error());
    auto kind = lookup(*kind_name, TRAY_KINDS);
    if (!kind) return util::fail("unknown tray event " + util::quoted(*kind_name));
    TrayEvent ev;
    ev.kind = *kind;
    if (o.find("button")) {
      auto b = string_member(o, "button");
      if (!b) return util::fail(b.error());
      auto button = lookup(*b, BUTTONS);
      if (!button) return util::fail("unknown button " + util::quoted(*b));
      ev.button = *button;
    }
    if (o.find("state")) {
      auto s = string_member(o, "state");
      if (!s) return util::fail(s.error());
      auto state = lookup(*s, STATES);
      if (!state) return util::fail("unknown button state " + util::quoted(*s));
      ev.state = *state;
    }
    auto after = after_member(o);
    if (!after) return util::fail(after.error());
    script.steps.push_back(ScriptStep{ScriptStep::Kind::Tray, {}, ev, *after});
    return {};
  }
  if (o.find("fail")) {
    if (auto st = only_keys(o, {"fail", "id", "panic"}); !st) return st;
    auto name = string_member(o, "fail");
    if (!name) return util::fail(name.error());
    auto op = lookup(*name, OPS);
    if (!op) return util::fail("unknown operation " + util::quoted(*name));
    InjectedFailure f;
    f.op = *op;
    // The other operations match a failure of their kind whatever its id, so an id there would
    // look like a filter and do nothing.
    if (o.find("id")) {
      if (*op != InjectedFailure::Op::BuildMenu && *op != InjectedFailure::Op::SetText)
        return util::fail("\"id\" applies to build_menu and set_text only");
      auto id = string_member(o, "id");
      if (!id) return util::fail(id.error());
      f.id = *id;
    }
    if (const json::Value* p = o.find("panic")) {
      if (!p->is_bool()) return util::fail("\"panic\" must be true or false");
      f.panic = p->as_bool();
    }
    script.failures.push_back(std::move(f));
    return {};
  }
  return util::fail("unknown script entry (expected answer, click, tray or fail)");
}

}  // namespace

std::string_view dialog_answer_name(DialogAnswer answer) {
  for (const auto& [name, a] : ANSWERS)
    if (a == answer) return name;
  return "?";
}

// Takes one JSON object per line. The first bad line fails the whole script, so a caller never
// gets half of one.
util::Result<HeadlessScript> HeadlessScript::parse(std::string_view text) {
  HeadlessScript script;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // For a last line without a newline nl is npos, where nl + 1 would wrap to 0 and the loop
    // would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (util::trim(line).empty()) continue;
    auto value = json::parse(line);
    if (!value) return util::fail(fmt::format("line {}: {}", line_no, value.error().message()));
    if (!value->is_object()) return util::fail(fmt::format("line {}: expected a JSON object", line_no));
    if (auto st = parse_line(value->as_object(), script); !st)
      return util::fail(fmt::format("line {}: {}", line_no, st.error().message()));
  }
  return script;
}

HeadlessOptions HeadlessOptions::from_env() {
  HeadlessOptions o;
  if (const char* j = std::getenv(HEADLESS_JOURNAL_ENV); j && *j) o.journal_path = fs::path(j);
  if (const char* s = std::getenv(HEADLESS_SCRIPT_ENV); s && *s) o.script_path = fs::path(s);
  return o;
}

// --- shared state ------------------------------------------------------------------

namespace {

// A menu flattened by id. Lookups need no walk through the tree, and the parent ids are enough to
// climb from an item to the top. The HeadlessMenu, its items and the tray share one MenuState, so
// a change through an item is seen by the others.
struct MenuState {
  struct Item {
    MenuEntry::Kind kind;
    std::string text;
    bool enabled;
    std::string parent;  // the submenu holding it, or empty
  };
  std::map<std::string, Item, std::less<>> items;

  // With an item log inside a submenu more, log gets the parent more, and more gets an empty
  // parent. Separators take no clicks or changes and are left out.
  void add(const std::vector<MenuEntry>& entries, const std::string& parent) {
    for (const auto& e : entries) {
      if (e.kind == MenuEntry::Kind::Separator) continue;
      items[e.id] = Item{e.kind, e.text, e.enabled, parent};
      if (e.kind == MenuEntry::Kind::Submenu) add(e.children, e.id);
    }
  }

  // An enabled item (not a submenu) whose submenus are enabled too.
  bool clickable(std::string_view id) const {
    auto it = items.find(id);
    if (it == items.end() || it->second.kind != MenuEntry::Kind::Item) return false;
    // Climbs from the item to the top level; one disabled submenu on the way is enough to refuse
    // the click. If log is enabled but its submenu more is not, the second round returns false.
    for (const Item* item = &it->second;;) {
      if (!item->enabled) return false;
      if (item->parent.empty()) return true;
      auto p = items.find(item->parent);
      if (p == items.end()) return false;
      item = &p->second;
    }
  }
};

}  // namespace

// Shared by the backend and by the menus, items and trays it made, so it can outlive the backend.
// qmu guards the queue and mu the data listed below it; no code here takes one while it holds the
// other, which rules out a deadlock between them. Handlers and tasks run with neither held.
struct HeadlessBackend::State {
  // The loop.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  // Atomic, because on_main is asked without a lock. It starts as the creating thread, until run
  // or claim_main_thread names another.
  std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};
  std::function<bool(const LoopEvent&)> on_event;  // main thread only
  bool stop = false;                               // main thread only

  // Everything else.
  mutable std::mutex mu;
  // The _any variant is needed for a wait that a stop_token can end.
  std::condition_variable_any changed;  // the tray, its menu or a handler changed
  bool tray_enabled = false;
  int journal_fd = -1;
  std::vector<json::Value> journal;
  std::deque<DialogAnswer> answers;
  // Not used up by a match: a failure stays in force until clear_failures.
  std::vector<InjectedFailure> failures;
  std::vector<ScriptStep> steps;
  bool has_tray = false;
  std::string tray_id;
  std::shared_ptr<MenuState> tray_menu;
  std::function<void(const TrayEvent&)> tray_handler;
  // The newest menu built, whether or not the tray shows it; item_text and item_enabled read this
  // one, while clicks go by tray_menu.
  std::shared_ptr<MenuState> last_menu;
  std::function<void(const std::string&)> menu_handler;
  std::stop_source script_stop;

  ~State() {
    if (journal_fd >= 0) ::close(journal_fd);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(qmu);
      queue.push_back(std::move(fn));
    }
    qcv.notify_one();
  }

  bool on_main() const { return main_thread.load() == std::this_thread::get_id(); }

  // The caller holds mu, so entries reach the file and the vector in the same order. One compact
  // object goes on each line. A failed write is ignored: the operation being recorded goes on all
  // the same, and the entry is still kept in memory.
  void record_locked(json::Object entry) {
    json::Value v(std::move(entry));
    if (journal_fd >= 0) (void)util::write_all(journal_fd, json::to_compact(v) + "\n");
    journal.push_back(std::move(v));
  }

  // The injected failure for an operation, if any. Locked.
  const InjectedFailure* failure_locked(InjectedFailure::Op op,
                                        const std::function<bool(const std::string&)>& id_matches) const {
    // The first match in list order wins, and a failure without an id matches every call of its
    // operation. The pointer refers into failures, so it is good only while mu is held and the
    // list is unchanged.
    for (const auto& f : failures) {
      if (f.op != op) continue;
      if (f.id && !id_matches(*f.id)) continue;
      return &f;
    }
    return nullptr;
  }

  // The error (or exception) of an injected failure.
  static util::Error raise(const InjectedFailure& f, std::string what) {
    // Either returns the error for the caller to pass on or throws it. Callers hold mu in a
    // lock_guard, which releases it in both cases.
    std::string text = what + " (injected failure of " + std::string(op_name(f.op)) + ")";
    if (f.panic) throw std::runtime_error(text);
    return util::Error(text);
  }

  // The item is checked at delivery, not when the click is queued, so a set_enabled(false) queued
  // earlier already counts.
  void deliver_click(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu);
      if (!tray_menu || !tray_menu->clickable(id)) {
        LOG_WARN("Headless click on {} dropped: not an enabled item of the tray menu", util::quoted(id));
        return;
      }
      // Copied so that it can be called after the lock is released: a handler that calls back into
      // the backend, say to open a link, would otherwise lock mu a second time on the same thread.
      handler = menu_handler;
    }
    if (handler) handler(id);
  }

  void deliver_tray_event(const TrayEvent& ev) {
    std::function<void(const TrayEvent&)> handler;
    {
      std::lock_guard lock(mu);
      handler = tray_handler;
    }
    if (handler) handler(ev);
  }
};

namespace {

class HeadlessMenu;

// A handle made on demand; the data is in the MenuState, so two handles with the same id change
// the same entry. The setters need not be called on the main thread, as the change itself is
// queued for it.
class HeadlessItem final : public MenuItem {
 public:
  HeadlessItem(std::shared_ptr<HeadlessBackend::State> state, std::shared_ptr<MenuState> menu, std::string id)
      : state_(std::move(state)), menu_(std::move(menu)), id_(std::move(id)) {}

  const std::string& id() const override { return id_; }

  util::Status set_text(std::string text) override {
    {
      // Injected failures and bad text are reported to the caller at once. The change comes when
      // the queue reaches it, so item_text gives the old text until then.
      std::lock_guard lock(state_->mu);
      if (const auto* f =
              state_->failure_locked(InjectedFailure::Op::SetText, [&](const std::string& id) { return id == id_; }))
        return util::fail(HeadlessBackend::State::raise(*f, "failed to set the text of menu item " + id_));
    }
    if (!util::is_valid_utf8(text)) return util::fail("menu text is not valid UTF-8");
    // Queued work holds the state weakly: the queue lives inside it.
    state_->post([weak = std::weak_ptr(state_), menu = menu_, id = id_, text = std::move(text)] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mu);
      auto it = menu->items.find(id);
      if (it == menu->items.end()) return;
      it->second.text = text;
      json::Object e;
      e.push_back("type", "label");
      e.push_back("id", id);
      e.push_back("text", text);
      state->record_locked(std::move(e));
    });
    return {};
  }

  util::Status set_enabled(bool enabled) override {
    state_->post([weak = std::weak_ptr(state_), menu = menu_, id = id_, enabled] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mu);
      auto it = menu->items.find(id);
      if (it == menu->items.end()) return;
      it->second.enabled = enabled;
      json::Object e;
      e.push_back("type", "enabled");
      e.push_back("id", id);
      e.push_back("enabled", enabled);
      state->record_locked(std::move(e));
      state->changed.notify_all();
    });
    return {};
  }

 private:
  std::shared_ptr<HeadlessBackend::State> state_;
  std::shared_ptr<MenuState> menu_;
  std::string id_;
};

class HeadlessMenu final : public Menu {
 public:
  HeadlessMenu(std::shared_ptr<HeadlessBackend::State> state, std::shared_ptr<MenuState> menu)
      : state_(std::move(state)), menu_(std::move(menu)) {}

  std::shared_ptr<MenuItem> item(std::string_view id) const override {
    std::lock_guard lock(state_->mu);
    auto it = menu_->items.find(id);
    if (it == menu_->items.end()) return nullptr;
    return std::make_shared<HeadlessItem>(state_, menu_, it->first);
  }

  const std::shared_ptr<HeadlessBackend::State>& owner() const { return state_; }
  const std::shared_ptr<MenuState>& menu_state() const { return menu_; }

 private:
  std::shared_ptr<HeadlessBackend::State> state_;
  std::shared_ptr<MenuState> menu_;
};

// The result in host_ is settled at creation and does not change. A tray without a host still
// takes menus and handlers.
class HeadlessTray final : public Tray {
 public:
  HeadlessTray(std::shared_ptr<HeadlessBackend::State> state, std::string id, util::Status host)
      : state_(std::move(state)), id_(std::move(id)), host_(std::move(host)) {}

  const std::string& id() const override { return id_; }

  util::Status set_menu(std::shared_ptr<Menu> menu) override {
    if (!state_->on_main()) return util::fail("the tray menu can only be set on the main thread");
    // dynamic_cast gives null for a null menu as well as for a foreign type. The owner check
    // refuses a menu of another backend, whose entries are guarded by that backend's mutex, not by
    // this one.
    auto* hm = dynamic_cast<HeadlessMenu*>(menu.get());
    if (!hm || hm->owner() != state_) return util::fail("the menu was not built by this backend");
    {
      std::lock_guard lock(state_->mu);
      state_->tray_menu = hm->menu_state();
    }
    state_->changed.notify_all();
    return {};
  }

  void set_event_handler(std::function<void(const TrayEvent&)> handler) override {
    if (!state_->on_main()) return;
    {
      std::lock_guard lock(state_->mu);
      state_->tray_handler = std::move(handler);
    }
    state_->changed.notify_all();
  }

  util::Status host_status() const override { return host_; }

 private:
  std::shared_ptr<HeadlessBackend::State> state_;
  std::string id_;
  util::Status host_;
};

}  // namespace

// --- HeadlessBackend -----------------------------------------------------------------

std::shared_ptr<HeadlessBackend> HeadlessBackend::create(HeadlessOptions options) {
  auto state = std::make_shared<State>();
  // The tray is enabled by the option itself, by a journal that opened or by a script that parsed.
  // A journal or script that cannot be used costs a warning, and with nothing else set the backend
  // then refuses trays.
  bool in_use = options.tray;
  if (options.journal_path) {
    auto fd = open_private_file(*options.journal_path, true);
    if (fd) {
      state->journal_fd = *fd;
      in_use = true;
    } else {
      LOG_WARN("Headless journal {} not used: {}", util::quoted(*options.journal_path), fd.error());
    }
  }
  if (options.script_path) {
    util::Result<HeadlessScript> script = util::fail("unreadable");
    if (auto fd = open_private_file(*options.script_path, false); !fd) {
      script = util::fail(fd.error());
    } else {
      auto text = read_fd(*fd);
      ::close(*fd);
      script = text ? HeadlessScript::parse(*text) : util::Result<HeadlessScript>(util::fail(text.error()));
    }
    if (script) {
      // A script from a file replaces one given directly in the options; if the file fails, the
      // given one stays.
      options.script = std::move(*script);
    } else {
      LOG_WARN("Headless script {} not used: {}", util::quoted(*options.script_path), script.error());
    }
  }
  if (options.script) {
    in_use = true;
    state->answers = std::move(options.script->answers);
    state->steps = std::move(options.script->steps);
    state->failures = std::move(options.script->failures);
  }
  state->tray_enabled = in_use;
  return std::shared_ptr<HeadlessBackend>(new HeadlessBackend(std::move(state)));
}

HeadlessBackend::~HeadlessBackend() { state_->script_stop.request_stop(); }

void HeadlessBackend::run(std::function<bool(const LoopEvent&)> on_event) {
  // Set before the first task runs, as tasks may build menus and trays, which other threads are
  // refused.
  state_->main_thread.store(std::this_thread::get_id());
  state_->on_event = std::move(on_event);
  state_->stop = false;
  {
    std::lock_guard lock(state_->qmu);
    // Put in front, so Ready comes before tasks posted earlier, say a click queued before the loop
    // ran.
    state_->queue.push_front([s = state_.get()] {
      if (s->on_event(LoopEvent{LoopEvent::Kind::Ready, 0})) s->stop = true;
    });
  }

  std::vector<ScriptStep> steps;
  {
    std::lock_guard lock(state_->mu);
    steps.swap(state_->steps);
  }
  if (!steps.empty()) {
    std::weak_ptr<State> weak = state_;
    std::stop_token stop = state_->script_stop.get_token();
    runtime::spawn("headless-script", [weak, stop, steps = std::move(steps)](std::stop_token) {
      // Delays add up from step to step: with after_ms 100 and 50 the second step is posted no
      // sooner than 150 ms after the start, and later if the first had to wait for a handler.
      for (const auto& step : steps) {
        if (!runtime::sleep_for(stop, step.after)) return;
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mu);
        // A click needs the tray, its menu and the menu handler; a tray event needs the tray and
        // its handler. Waiting here lets a script start before the application has set them up. A
        // stop request ends the wait early.
        bool ready = s->changed.wait(lock, stop, [&] {
          if (!s->has_tray) return false;
          if (step.kind == ScriptStep::Kind::Click) return s->tray_menu && s->menu_handler;
          return static_cast<bool>(s->tray_handler);
        });
        if (!ready) return;
        lock.unlock();
        // The tasks hold a plain pointer: they are kept in a queue inside the state, and a shared
        // one would make the state own itself.
        if (step.kind == ScriptStep::Kind::Click)
          s->post([s = s.get(), id = step.id] { s->deliver_click(id); });
        else
          s->post([s = s.get(), ev = step.event] { s->deliver_tray_event(ev); });
      }
    });
  }

  // The flag is set by tasks on this thread, so it needs no lock. It is looked at after each task;
  // tasks still queued when it turns true stay in the queue.
  while (!state_->stop) {
    std::function<void()> fn;
    {
      std::unique_lock lock(state_->qmu);
      state_->qcv.wait(lock, [&] { return !state_->queue.empty(); });
      fn = std::move(state_->queue.front());
      state_->queue.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      LOG_ERROR("A main-thread task failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("A main-thread task failed: unknown exception");
    }
  }
  state_->script_stop.request_stop();
  // request_exit tests on_event, so a request run later through run_pending does nothing.
  state_->on_event = nullptr;
}

void HeadlessBackend::post(std::function<void()> fn) { state_->post(std::move(fn)); }

bool HeadlessBackend::is_main_thread() const { return state_->on_main(); }

// The handler decides: true from on_event ends the loop, false keeps it running. Tasks already
// queued come first.
void HeadlessBackend::request_exit(int code) {
  state_->post([s = state_.get(), code] {
    if (s->on_event && s->on_event(LoopEvent{LoopEvent::Kind::ExitRequested, code})) s->stop = true;
  });
}

util::Result<std::shared_ptr<Tray>> HeadlessBackend::create_tray(std::string id, Image image, bool is_template,
                                                                 std::string tooltip) {
  if (!state_->on_main()) return util::fail("the tray can only be created on the main thread");
  std::shared_ptr<HeadlessTray> tray;
  {
    std::lock_guard lock(state_->mu);
    if (const auto* f =
            state_->failure_locked(InjectedFailure::Op::CreateTray, [](const std::string&) { return true; }))
      return util::fail(State::raise(*f, "failed to create the tray"));
    if (!state_->tray_enabled) return util::fail("no system tray in headless mode");
    if (state_->has_tray) return util::fail("a tray exists already");
    // A 22 x 22 image must hold exactly 22 * 22 * 4 = 1936 bytes.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
      return util::fail(fmt::format("the tray image holds {} bytes, not {} x {} RGBA pixels", image.rgba.size(),
                                    image.width, image.height));
    util::Status host;
    // A missing host does not fail the creation: the error is kept for host_status. With panic
    // set, the throw comes before has_tray, so no tray is left behind.
    if (const auto* f = state_->failure_locked(InjectedFailure::Op::TrayHost, [](const std::string&) { return true; }))
      host = util::fail(State::raise(*f, "no system tray host on this desktop"));
    state_->has_tray = true;
    state_->tray_id = id;
    json::Object e;
    e.push_back("type", "tray");
    e.push_back("id", id);
    e.push_back("tooltip", tooltip);
    e.push_back("template", is_template);
    e.push_back("width", image.width);
    e.push_back("height", image.height);
    e.push_back("rgba", base64(image.rgba));
    state_->record_locked(std::move(e));
    tray = std::make_shared<HeadlessTray>(state_, std::move(id), std::move(host));
  }
  state_->changed.notify_all();
  return std::shared_ptr<Tray>(std::move(tray));
}

util::Result<std::shared_ptr<Menu>> HeadlessBackend::build_menu(const MenuTree& tree) {
  if (!state_->on_main()) return util::fail("menus can only be built on the main thread");
  if (auto st = check_menu_tree(tree); !st) return util::fail(st.error());
  std::lock_guard lock(state_->mu);
  if (const auto* f = state_->failure_locked(InjectedFailure::Op::BuildMenu,
                                             [&](const std::string& id) { return tree_has_id(tree, id); }))
    return util::fail(State::raise(*f, f->id ? "failed to build menu item " + *f->id : "failed to build the menu"));
  auto ms = std::make_shared<MenuState>();
  ms->add(tree, {});
  state_->last_menu = ms;
  json::Object e;
  e.push_back("type", "menu");
  e.push_back("items", menu_json(tree));
  state_->record_locked(std::move(e));
  return std::shared_ptr<Menu>(std::make_shared<HeadlessMenu>(state_, ms));
}

void HeadlessBackend::set_menu_handler(std::function<void(const std::string& id)> handler) {
  if (!state_->on_main()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->menu_handler = std::move(handler);
  }
  state_->changed.notify_all();
}

namespace {

json::Value strings(std::initializer_list<std::string_view> items) {
  json::Array a;
  for (auto s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// Takes the next queued answer, journals the dialog and then acts on the answer, so a dialog that
// fails or throws is recorded too. With the queue empty it records none and still succeeds. Ok,
// Cancel and Close have the same result here.
util::Status HeadlessBackend::message(std::string title, std::string text, MessageKind kind) {
  if (state_->on_main()) return util::fail("dialogs are refused on the main thread");
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->answers.empty()) {
      answer = state_->answers.front();
      state_->answers.pop_front();
    }
    json::Object e;
    e.push_back("type", "dialog");
    e.push_back("kind", message_kind_name(kind));
    e.push_back("title", title);
    e.push_back("text", text);
    e.push_back("buttons", strings({"OK"}));
    e.push_back("answer", answer ? dialog_answer_name(*answer) : "none");
    state_->record_locked(std::move(e));
  }
  if (answer == DialogAnswer::Fail) return util::fail("the dialog could not be shown (injected failure)");
  if (answer == DialogAnswer::Panic) throw std::runtime_error("injected panic in a message dialog");
  return {};
}

// Draws on the same queue as message, so a script must list its answers in the order in which
// dialogs of both sorts appear.
util::Result<bool> HeadlessBackend::ask(std::string title, std::string text, std::string ok_label,
                                        std::string cancel_label) {
  if (state_->on_main()) return util::fail("dialogs are refused on the main thread");
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->answers.empty()) {
      answer = state_->answers.front();
      state_->answers.pop_front();
    }
    json::Object e;
    e.push_back("type", "dialog");
    e.push_back("kind", message_kind_name(MessageKind::Info));
    e.push_back("title", title);
    e.push_back("text", text);
    e.push_back("buttons", strings({ok_label, cancel_label}));
    e.push_back("answer", answer ? dialog_answer_name(*answer) : "none");
    state_->record_locked(std::move(e));
  }
  if (!answer) return false;  // cannot be shown: the cancel path
  switch (*answer) {
    case DialogAnswer::Ok:
      return true;
    case DialogAnswer::Cancel:
    case DialogAnswer::Close:
      return false;
    case DialogAnswer::Fail:
      return util::fail("the dialog could not be shown (injected failure)");
    case DialogAnswer::Panic:
      throw std::runtime_error("injected panic in a question dialog");
  }
  return false;
}

// An injected failure returns before the entry is written, so unlike a failed dialog a failed
// notification leaves nothing in the journal.
util::Status HeadlessBackend::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(state_->mu);
    if (const auto* f = state_->failure_locked(InjectedFailure::Op::Notify, [](const std::string&) { return true; }))
      return util::fail(State::raise(*f, "failed to show the notification"));
    json::Object e;
    e.push_back("type", "notify");
    e.push_back("title", title);
    e.push_back("body", body);
    state_->record_locked(std::move(e));
  }
  LOG_INFO("Headless notification: {}: {}", title, body);
  return {};
}

util::Status HeadlessBackend::open(std::string uri_or_path) {
  {
    std::lock_guard lock(state_->mu);
    if (const auto* f = state_->failure_locked(InjectedFailure::Op::Open, [](const std::string&) { return true; }))
      return util::fail(State::raise(*f, "failed to open " + uri_or_path));
    json::Object e;
    e.push_back("type", "open");
    e.push_back("uri", uri_or_path);
    state_->record_locked(std::move(e));
  }
  LOG_INFO("Headless open (no browser is started): {}", uri_or_path);
  return {};
}

// Returns a copy, since other threads may add entries as soon as the lock is released.
std::vector<json::Value> HeadlessBackend::journal() const {
  std::lock_guard lock(state_->mu);
  return state_->journal;
}

std::vector<json::Value> HeadlessBackend::journal_of(std::string_view type) const {
  std::vector<json::Value> out;
  std::lock_guard lock(state_->mu);
  for (const auto& v : state_->journal) {
    const json::Value* t = v.as_object().find("type");
    if (t && t->is_string() && t->as_string() == type) out.push_back(v);
  }
  return out;
}

void HeadlessBackend::push_answer(DialogAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->answers.push_back(answer);
}

// Goes behind earlier failures, so one already there for the same operation and id wins.
void HeadlessBackend::inject(InjectedFailure failure) {
  std::lock_guard lock(state_->mu);
  state_->failures.push_back(std::move(failure));
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

bool HeadlessBackend::tray_enabled() const {
  std::lock_guard lock(state_->mu);
  return state_->tray_enabled;
}

bool HeadlessBackend::has_tray() const {
  std::lock_guard lock(state_->mu);
  return state_->has_tray;
}

bool HeadlessBackend::tray_has_menu() const {
  std::lock_guard lock(state_->mu);
  return state_->tray_menu != nullptr;
}

bool HeadlessBackend::tray_has_event_handler() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->tray_handler);
}

bool HeadlessBackend::has_menu_handler() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->menu_handler);
}

// Gives nothing before the first menu, for an unknown id and for separators, which the map leaves
// out.
std::optional<std::string> HeadlessBackend::item_text(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  if (!state_->last_menu) return std::nullopt;
  auto it = state_->last_menu->items.find(id);
  if (it == state_->last_menu->items.end()) return std::nullopt;
  return it->second.text;
}

std::optional<bool> HeadlessBackend::item_enabled(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  if (!state_->last_menu) return std::nullopt;
  auto it = state_->last_menu->items.find(id);
  if (it == state_->last_menu->items.end()) return std::nullopt;
  return it->second.enabled;
}

void HeadlessBackend::click(std::string id) {
  state_->post([s = state_.get(), id = std::move(id)] { s->deliver_click(id); });
}

void HeadlessBackend::send_tray_event(TrayEvent event) {
  state_->post([s = state_.get(), event] { s->deliver_tray_event(event); });
}

// For a caller that drives the queue with run_pending instead of run. No Ready event is sent in
// that case.
void HeadlessBackend::claim_main_thread() { state_->main_thread.store(std::this_thread::get_id()); }

std::size_t HeadlessBackend::run_pending() {
  if (!state_->on_main()) return 0;
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(state_->qmu);
    // Taking the whole batch frees the lock for tasks that post. What they post waits for the next
    // call, so a task that posts itself again cannot hold this one forever.
    batch.swap(state_->queue);
  }
  for (auto& fn : batch) fn();
  return batch.size();
}

}  // namespace framework
