/*
 * Builds interpreter commands with a fixed environment and directory, runs them under a time limit
 * and shortens their output for messages. A bounded run takes its command from the same builder
 * that callers can use directly, then sorts the outcome into an error passed on, a time-out turned
 * into text, or the finished output.
 */
#include "platform/process/python.h"

#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/process/bounded.h"
#include "util/text.h"

namespace platform::process {

void apply_python_env(Command& command) {
  command.env("PYTHONNOUSERSITE", "1");
  command.env_remove("PYTHONPATH");
  command.env_remove("PYTHONHOME");
  command.env_remove("PYTHONSTARTUP");
}

Command python_command(const std::filesystem::path& python, const std::vector<std::string>& args) {
  // The child starts in PYTHON_CHILD_DIR, so a relative interpreter path must be made
  // absolute first; a bare name is searched for on PATH and stays as it is.
  std::filesystem::path program = python;
  // With /home/u as the current directory, venv/bin/python becomes /home/u/venv/bin/python; left
  // relative, it would be looked up as /venv/bin/python after the child's chdir.
  if (python.is_relative() && python.native().find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(python, ec);
    if (!ec) program = abs;
  }
  Command command(program);
  command.args(args);
  apply_python_env(command);
  command.current_dir(PYTHON_CHILD_DIR);
  return command;
}

std::string timed_out_text(std::chrono::steady_clock::duration limit, std::string_view stderr_bytes) {
  return fmt::format("timed out after {}; partial stderr: {}", util::format_secs(limit),
                     tail_for_log(util::lossy_utf8(stderr_bytes)));
}

util::Result<Output> run_python_capture_bounded(const std::filesystem::path& python,
                                                const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit) {
  Command command = python_command(python, args);
  command.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto outcome = bounded::run_bounded(std::move(command), limit);
  if (!outcome) return util::fail(std::move(outcome.error()));
  // Tested before the std::get below, which would throw on a time-out.
  if (auto* timed_out = std::get_if<bounded::TimedOut>(&*outcome))
    return util::fail(timed_out_text(limit, timed_out->stderr_bytes));
  return std::move(std::get<bounded::Completed>(*outcome));
}

std::string tail_for_log(std::string_view text) {
  std::string_view trimmed = util::trim(text);
  // Measured after the trim, so surrounding whitespace uses up none of the limit; exactly 4096
  // bytes are returned whole.
  if (trimmed.size() <= TAIL_BYTES) return std::string(trimmed);
  // For 5000 bytes the tail starts at 904; if bytes 904 and 905 continue a character, it starts at
  // 906 and keeps 4094.
  std::size_t start = trimmed.size() - TAIL_BYTES;
  // Move forward past continuation bytes so the tail starts on a character boundary.
  while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) ++start;
  return fmt::format("...(truncated to last {} bytes)\n{}", TAIL_BYTES, trimmed.substr(start));
}

}  // namespace platform::process
