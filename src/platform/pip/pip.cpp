/*
 * Runs pip for the user's private Python tree and turns its output into readable error texts. The
 * target check comes before any command is built, and apply_pip_env then keeps settings from
 * outside from redirecting the install. There are two ways to run: pip_command and run_pip give
 * the caller the raw output and account for an app exit, while pip_install_blocking installs one
 * pinned package within a time limit. Failure reports join the end of stderr to the conflict
 * section of stdout.
 */
#include "platform/pip/pip.h"

#include <cerrno>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/process/bounded.h"
#include "platform/process/live_groups.h"
#include "util/text.h"

namespace platform::pip {

namespace {

using process::Command;
using process::Stdio;

// The tree's name in the refusal text.
std::string_view tree_name(PythonChoice::Tree tree) {
  // There is no default label, so a compiler can warn when a new tree is added without a name
  // here.
  switch (tree) {
    case PythonChoice::Tree::User:
      return "user";
    case PythonChoice::Tree::Bundled:
      return "bundled";
    case PythonChoice::Tree::System:
      break;
  }
  return "system";
}

// Whether the line's first character is Unicode white space (an invalid byte is not).
bool starts_with_white_space(std::string_view line) {
  char32_t c = 0;
  return util::decode_utf8(line, 0, c) > 0 && util::is_unicode_white_space(c);
}

// The first `limit` bytes of valid UTF-8, cut back to a character boundary.
std::string_view head_on_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a character. For "abé", four bytes, and a limit of 3, the
  // cut at 3 falls inside the é and moves back to 2, giving "ab".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

// pip reads its options from PIP_ variables, which outrank its configuration files. The two zeros
// switch off per-user installs and the demand for a virtual environment; a target or prefix left
// in the environment would send packages outside the chosen tree.
void apply_pip_env(Command& command) {
  process::apply_python_env(command);
  command.env("PIP_USER", "0");
  command.env("PIP_REQUIRE_VIRTUALENV", "0");
  command.env_remove("PIP_TARGET");
  command.env_remove("PIP_PREFIX");
}

// The tree label decides, not the path, so a PythonChoice must carry the tree that its path was
// really taken from.
util::Status check_install_target(const PythonChoice& python) {
  if (python.tree == PythonChoice::Tree::User) return {};
  return util::fail(fmt::format(
      "Refusing to run pip with the {} Python {}: packages are only installed into the user's private Python tree",
      tree_name(python.tree), util::quoted(python.path)));
}

// The command ends at "install"; the caller still has to add what is to be installed.
util::Result<Command> pip_command(const PythonChoice& python) {
  if (auto allowed = check_install_target(python); !allowed) return util::fail(std::move(allowed.error()));
  Command command = process::python_command(python.path, {"-m", "pip", "install"});
  apply_pip_env(command);
  command.set_stdin(Stdio::null());
  return command;
}

// A result only means that pip ran to its end. Its exit status may still be a failure, which the
// caller has to test.
util::Result<process::Output> run_pip(Command command) {
  command.set_stdin(Stdio::null())
      .set_stdout(Stdio::piped())
      .set_stderr(Stdio::piped())
      .current_dir(process::PYTHON_CHILD_DIR)
      .group(process::Group::Own)
      .die_with_app();
  const std::string what = process::live_groups::describe(command);
  // Asked before the spawn, so that no pip is started once the app is on its way out.
  if (process::live_groups::exiting()) return util::fail(process::live_groups::ended_by_exit_error(what));
  auto child = process::spawn(command);
  if (!child) return util::fail(std::move(child.error()));
  // Registered before the child is moved into the wait, and kept in a named variable because its
  // answer is needed after the wait.
  const auto live = process::live_groups::track(*child, what);
  auto output = process::wait_with_output(std::move(*child));
  // pip stopped by the exit has neither failed nor installed anything we could judge.
  if ((!output || !output->status.success()) && live.ended_by_exit())
    return util::fail(process::live_groups::ended_by_exit_error(what));
  return output;
}

util::Status pip_install_blocking(const PythonChoice& python, std::string_view package, std::string_view version,
                                  std::chrono::steady_clock::duration limit) {
  if (auto allowed = check_install_target(python); !allowed) return allowed;
  std::string requirement = fmt::format("{}=={}", package, version);
  Command command = process::python_command(python.path, {"-m", "pip", "install", requirement});
  apply_pip_env(command);
  command.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());

  auto outcome = process::bounded::run_bounded(std::move(command), limit);
  if (!outcome) return util::fail(std::move(outcome.error()).context("Failed to run pip install"));
  if (auto* timed_out = std::get_if<process::bounded::TimedOut>(&*outcome)) {
    // The ETIMEDOUT code lets a caller tell a timeout from a failed install without reading the
    // text.
    return util::fail(util::Error::with_os_error(
        fmt::format("pip install {} timed out after {}; partial stderr: {}", requirement, util::format_secs(limit),
                    process::tail_for_log(util::lossy_utf8(timed_out->stderr_bytes))),
        ETIMEDOUT));
  }
  const auto& completed = std::get<process::bounded::Completed>(*outcome);
  if (completed.status.success()) return {};
  return util::fail(fmt::format("pip install {} failed: {}", requirement, pip_output_report(completed)));
}

std::string pip_output_report(const process::Output& output) {
  std::string out = util::lossy_utf8(output.stdout_bytes);
  std::string err = util::lossy_utf8(output.stderr_bytes);

  std::string kept;
  // Tracks the first line by a flag and not by whether kept is empty: the lines "" and "x" must
  // give "\nx", and an emptiness test would lose the leading break.
  bool first = true;
  for (const auto& line : strip_pip_hint_lines(err)) {
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  // Hints are removed before the tail is taken, so they do not use up the space meant for the
  // actual error.
  std::string report = process::tail_for_log(kept);

  auto marker = out.find(CONFLICT_MARKER);
  if (marker == std::string::npos) return report;
  std::string_view section = util::trim(std::string_view(out).substr(marker));
  report += '\n';
  // Here the beginning is kept, unlike with stderr, so the marker line itself always stays in the
  // report. The size is measured after trimming.
  if (section.size() > CONFLICT_SECTION_BYTES) {
    report += head_on_boundary(section, CONFLICT_SECTION_BYTES);
    report += fmt::format("\n...(truncated to first {} bytes)", CONFLICT_SECTION_BYTES);
  } else {
    report += section;
  }
  return report;
}

// Drops each line starting with "hint:" and the indented lines after it. From "error: x", "hint:
// a", "  b", "next", the first and last remain. A blank line ends the hint and is itself kept.
std::vector<std::string> strip_pip_hint_lines(std::string_view text) {
  std::vector<std::string> kept;
  bool in_hint = false;
  std::size_t pos = 0;
  // A final newline adds no empty line: "a\n" gives one entry, and empty text gives none.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    if (line.starts_with("hint:")) {
      in_hint = true;
      continue;
    }
    if (in_hint && starts_with_white_space(line) && !util::trim(line).empty()) continue;
    in_hint = false;
    kept.emplace_back(line);
  }
  return kept;
}

}  // namespace platform::pip
