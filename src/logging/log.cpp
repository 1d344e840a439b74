/*
 * Hands log records to the live test captures and to the one installed subscriber. dispatch checks
 * no level itself, so callers ask detail::enabled first, as write_external does. The subscriber is
 * read through an atomic pointer without a lock, while captures link themselves into a list under
 * a mutex that dispatch takes only when the capture count is above zero.
 */
#include "logging/log.h"

#include <mutex>

#include "logging/subscriber.h"

namespace logging {
namespace {

// Set once, never cleared: the installed subscriber lives until the process ends.
constinit std::atomic<Subscriber*> g_subscriber{nullptr};

// The live captures, an intrusive list guarded by g_captures_mu.
constinit std::mutex g_captures_mu;
constinit testing::Capture::Impl* g_first_capture = nullptr;

}  // namespace

namespace testing {

struct Capture::Impl {
  // Guards records only; prev and next belong to g_captures_mu.
  mutable std::mutex mu;
  std::vector<Record> records;
  Impl* prev = nullptr;
  Impl* next = nullptr;
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(g_captures_mu);
    impl_->next = g_first_capture;
    if (g_first_capture) g_first_capture->prev = impl_.get();
    g_first_capture = impl_.get();
  }
  // Relaxed is enough: the count only tells dispatch whether to take the lock, and the lock orders
  // access to the list.
  detail::active_captures.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  {
    // Waits for a dispatch that is walking the list, so the Impl is not freed while a record is
    // being added to it.
    std::lock_guard lock(g_captures_mu);
    if (impl_->prev) impl_->prev->next = impl_->next;
    else g_first_capture = impl_->next;
    if (impl_->next) impl_->next->prev = impl_->prev;
  }
  detail::active_captures.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool Capture::contains(Level level, std::string_view substring) const { return count(level, substring) > 0; }

std::size_t Capture::count(Level level, std::string_view substring) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->records)
    if (r.level == level && r.message.find(substring) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> Capture::lines(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->records)
    if (r.target == target) out.push_back(std::string(level_name(r.level)) + " " + r.message);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace testing

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

namespace detail {

bool subscriber_enabled(std::string_view target, Level level) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s && s->enabled(target, level);
}

void dispatch(std::string_view target, Level level, std::string_view message) {
  if (active_captures.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g_captures_mu);
    for (auto* c = g_first_capture; c; c = c->next) {
      // Lock order is g_captures_mu, then the capture's own mu. Code holding a capture's mu must
      // not take g_captures_mu, or the two can deadlock.
      std::lock_guard record_lock(c->mu);
      c->records.push_back({level, std::string(target), std::string(message)});
    }
  }
  if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) s->log(target, level, message);
}

}  // namespace detail

void write_external(std::string_view target, Level level, std::string_view message) {
  if (detail::enabled(target, level)) detail::dispatch(target, level, message);
}

bool try_install(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  // On failure the unique_ptr still owns the new subscriber and destroys it on return; the one
  // installed earlier stays in place.
  if (!g_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) return false;
  subscriber.release();  // lives until the process ends
  // Set after the pointer, so a thread that sees the flag with an acquire load also finds the
  // subscriber.
  detail::installed.store(true, std::memory_order_release);
  return true;
}

void flush() {
  if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) s->flush();
}

}  // namespace logging
