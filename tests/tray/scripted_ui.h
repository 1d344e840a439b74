// A desktop backend for tests of the tray's interactive flows: its dialogs follow a
// script of expected dialogs, each with its answer and, when asked, a hook that runs while
// the dialog is open; everything else goes to a headless backend and its journal.
//
// A dialog is written as one line "kind|title|text|buttons" (buttons joined by ","). A
// dialog that differs from the next expected one, or comes when none is expected, is
// recorded as a problem and declined; so is an expected dialog never shown, once the
// test asks for the problems.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/headless.h"
#include "framework/ui_backend.h"

namespace traytest {

struct ExpectedDialog {
  std::string line;
  // A question's answer: its OK button (true) or its cancel button.
  bool accept = false;
  // The shown line need only begin with `line`.
  bool prefix = false;
  // Runs on the dialog's thread while it is open, before it is answered.
  std::function<void()> while_open;
};

class ScriptedUi final : public framework::UiBackend {
 public:
  explicit ScriptedUi(std::shared_ptr<framework::HeadlessBackend> inner) : inner_(std::move(inner)) {}

  // Appends to the script.
  void expect(std::vector<ExpectedDialog> dialogs) {
    std::lock_guard lock(mu_);
    for (auto& d : dialogs) script_.push_back(std::move(d));
  }
  // Every dialog shown so far.
  std::vector<std::string> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // What went against the script, the expected dialogs not shown included; clears the
  // script and the problems.
  std::vector<std::string> take_problems() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::exchange(problems_, {});
    for (const auto& d : script_) out.push_back("never shown: " + d.line);
    script_.clear();
    return out;
  }
  const std::shared_ptr<framework::HeadlessBackend>& inner() const { return inner_; }

  std::string_view name() const override { return "scripted"; }
  void run(std::function<bool(const framework::LoopEvent&)> on_event) override { inner_->run(std::move(on_event)); }
  void post(std::function<void()> fn) override { inner_->post(std::move(fn)); }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  void request_exit(int code) override { inner_->request_exit(code); }
  util::Result<std::shared_ptr<framework::Tray>> create_tray(std::string id, framework::Image image, bool is_template,
                                                             std::string tooltip) override {
    return inner_->create_tray(std::move(id), std::move(image), is_template, std::move(tooltip));
  }
  util::Result<std::shared_ptr<framework::Menu>> build_menu(const framework::MenuTree& tree) override {
    return inner_->build_menu(tree);
  }
  void set_menu_handler(std::function<void(const std::string& id)> handler) override {
    inner_->set_menu_handler(std::move(handler));
  }
  util::Status notify(std::string title, std::string body) override {
    return inner_->notify(std::move(title), std::move(body));
  }
  util::Status open(std::string uri_or_path) override { return inner_->open(std::move(uri_or_path)); }

  util::Status message(std::string title, std::string text, framework::MessageKind kind) override {
    (void)answer(std::string(framework::message_kind_name(kind)) + "|" + title + "|" + text + "|OK");
    return {};
  }
  util::Result<bool> ask(std::string title, std::string text, std::string ok_label, std::string cancel_label) override {
    return answer("info|" + title + "|" + text + "|" + ok_label + "," + cancel_label);
  }

 private:
  bool answer(const std::string& line) {
    std::function<void()> hook;
    bool accept = false;
    {
      std::lock_guard lock(mu_);
      shown_.push_back(line);
      if (script_.empty()) {
        problems_.push_back("unexpected: " + line);
        return false;
      }
      ExpectedDialog next = std::move(script_.front());
      script_.pop_front();
      const bool matches = next.prefix ? line.rfind(next.line, 0) == 0 : line == next.line;
      if (!matches) {
        problems_.push_back("expected: " + next.line + "\n   shown: " + line);
        return false;
      }
      hook = std::move(next.while_open);
      accept = next.accept;
    }
    if (hook) hook();
    return accept;
  }

  std::shared_ptr<framework::HeadlessBackend> inner_;
  mutable std::mutex mu_;
  std::deque<ExpectedDialog> script_;
  std::vector<std::string> shown_;
  std::vector<std::string> problems_;
};

}  // namespace traytest
