// Error values with a chain of context messages, and the Result type every fallible
// operation returns. Nothing is thrown across modules.
//
// Formatting: "{}" shows the outermost message, "{:#}" the whole chain, outermost
// first, joined by ": ".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace util {

class Error {
 public:
  // A kind of the program's own, for the errors that callers must tell apart and that no
  // errno names. It stays with the error under every context message.
  enum class Kind {
    Other,
    // What the application's exit ended or refused: a run it stopped, a start it kept
    // from happening. No failure of the thing itself, so nobody judges it as one.
    EndedByExit,
  };

  Error() = default;
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // An I/O error from an errno value: "No such file or directory (os error 2)".
  static Error from_errno(int err);
  // The same, for the current errno.
  static Error last_os_error();
  // An error with our own message that still carries an errno kind (e.g. ETIMEDOUT), so
  // callers can tell kinds apart without matching texts.
  static Error with_os_error(std::string message, int err) {
    Error e(std::move(message));
    e.os_error_ = err;
    return e;
  }
  // An error with our own message and a kind of the program's own (no errno).
  static Error of_kind(Kind kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = kind;
    return e;
  }

  // Adds an outer context message; the previous outermost message becomes its cause.
  Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message (empty for a default-constructed error).
  const std::string& message() const;
  // The whole chain, outermost first, joined by ": ".
  std::string chain() const;
  // Every message, outermost first.
  const std::vector<std::string>& messages() const { return messages_; }
  // The errno this error was made from, or 0.
  int os_error() const { return os_error_; }
  // The program's own kind of this error (Kind::Other for every error made otherwise).
  Kind kind() const { return kind_; }

 private:
  std::vector<std::string> messages_;  // outermost first
  int os_error_ = 0;
  Kind kind_ = Kind::Other;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
inline tl::unexpected<Error> fail_errno(int err) {
  return tl::unexpected<Error>(Error::from_errno(err));
}

// Adds a context message to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T>&& r, std::string outer) {
  if (r) return std::move(r);
  return tl::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
}

}  // namespace util

template <>
struct fmt::formatter<util::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for util::Error");
    return it;
  }
  template <class FormatContext>
  auto format(const util::Error& e, FormatContext& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.chain());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
