/*
 * Builds errors from errno values and renders the stored messages, either the outermost one alone
 * or the whole chain.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace util {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, err));
  e.os_error_ = err;
  return e;
}

Error Error::last_os_error() { return from_errno(errno); }

const std::string& Error::message() const {
  // Static, so that the reference returned for an error without messages stays valid after the
  // call.
  static const std::string empty;
  return messages_.empty() ? empty : messages_.front();
}

std::string Error::chain() const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ": ";
    out += messages_[i];
  }
  return out;
}

}  // namespace util
