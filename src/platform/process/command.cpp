/*
 * Collects what a child is to be started with and turns it into the arrays an exec needs. The
 * setters return the command itself so that calls can be chained, and environment changes are only
 * recorded, in order. They are merged with this process's environment when build_env runs, which
 * the ExecArgs constructor triggers, so the command should be complete by then.
 */
#include "platform/process/command.h"

#include <string_view>

extern char** environ;

namespace platform::process {

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::set_stdin(Stdio s) {
  stdin_ = s;
  return *this;
}

Command& Command::set_stdout(Stdio s) {
  stdout_ = s;
  return *this;
}

Command& Command::set_stderr(Stdio s) {
  stderr_ = s;
  return *this;
}

Command& Command::group(Group g) {
  group_ = g;
  return *this;
}

Command& Command::die_with_app(bool on) {
  die_with_app_ = on;
  return *this;
}

std::vector<std::string> Command::build_env() const {
  std::vector<std::string> out;
  auto changed = [this](std::string_view name) {
    for (const auto& change : env_changes_) {
      if (change.first == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    // An inherited entry without an equals sign has no name to match and is passed on unchanged.
    if (eq != std::string_view::npos && changed(name)) continue;
    out.emplace_back(entry);
  }
  // Apply the changes in order; a later change of the same name replaces an earlier one.
  for (std::size_t i = 0; i < env_changes_.size(); ++i) {
    // Only the last change of a name counts: setting A to 1, removing it, then setting it to 2
    // yields the single entry A=2, while a removal in last place yields none.
    const auto& [name, value] = env_changes_[i];
    bool overridden = false;
    for (std::size_t j = i + 1; j < env_changes_.size(); ++j) {
      if (env_changes_[j].first == name) overridden = true;
    }
    if (!overridden && value) out.push_back(name + "=" + *value);
  }
  return out;
}

ExecArgs::ExecArgs(const Command& command) : env_(command.build_env()) {
  argv_.reserve(command.arguments().size() + 2);
  argv_.push_back(const_cast<char*>(command.program().c_str()));
  for (const auto& a : command.arguments()) argv_.push_back(const_cast<char*>(a.c_str()));
  argv_.push_back(nullptr);
  envp_.reserve(env_.size() + 1);
  // These pointers lead into the strings of env_, so env_ must not change from here on.
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

}  // namespace platform::process
