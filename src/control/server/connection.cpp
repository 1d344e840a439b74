/*
 * Serves one control connection on the calling thread, with a second task that does the writing
 * once a request is dispatched. handle_connection reads a line, reports the end of the read to the
 * server, classifies the line and runs the dispatch, whose progress and final replies pass through
 * a shared ReplyQueue to run_writer. Closing the queue, joining the writer and only then running
 * the follow-up is the order that keeps a quit from cutting off a reply still being written.
 */
#include "control/server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logging/log.h"
#include "runtime/runtime.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::control::server";
}

namespace control::server {

using Clock = std::chrono::steady_clock;
using protocol::Reply;
using protocol::Request;

// --- ReplyQueue ------------------------------------------------------------------------

bool ReplyQueue::push(Reply reply) {
  {
    std::lock_guard lock(mu_);
    // Both flags are tested under the lock that guards the deque, so no reply can slip in once
    // close or abandon has taken effect.
    if (closed_ || abandoned_) return false;
    replies_.push_back(std::move(reply));
  }
  cv_.notify_one();
  return true;
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Reply> ReplyQueue::pop() {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping as well as after waking, so a push or close that came
  // before this call is not missed.
  cv_.wait(lock, [&] { return !replies_.empty() || closed_ || abandoned_; });
  // Closing alone does not discard replies: with two queued at the close, two more calls return
  // them and the third returns nothing. Abandoning ends the queue at once.
  if (abandoned_ || replies_.empty()) return std::nullopt;
  Reply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

void ReplyQueue::abandon() {
  // Declared outside the locked block so that the dropped replies are destroyed after the mutex is
  // released, and pushers do not wait for it.
  std::deque<Reply> dropped;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    dropped.swap(replies_);
  }
  cv_.notify_all();
}

// --- progress --------------------------------------------------------------------------

void ProgressSink::operator()(std::string_view step, std::string_view detail) const {
  send_progress(*this, step, detail);
}

void send_progress(const ProgressSink& sink, std::string_view step, std::string_view detail) {
  if (!sink.queue_) return;
  // The result of push is ignored on purpose: an operation carries on whether or not its client
  // still listens.
  sink.queue_->push(Reply(Reply::Progress{std::string(step), std::string(detail)}));
}

// --- lines -----------------------------------------------------------------------------

std::variant<Request, Reply> classify_line(std::string_view line) {
  // Measured before trimming, so surrounding white space and the line feed count: 65536 bytes
  // pass, 65537 do not.
  if (line.size() > MAX_REQUEST_LINE) return Reply::failed("request too large");
  auto request = protocol::decode_request(util::trim(line));
  if (!request) return Reply::failed(fmt::format("invalid request: {}", request.error()));
  return std::move(*request);
}

std::string encode_reply_line(const Reply& reply) {
  auto text = protocol::encode_reply(reply);
  if (!text) {
    LOG_WARN("Could not encode control reply: {}", text.error());
    text = protocol::encode_reply(Reply::failed(text.error().message()));
  }
  std::string line;
  line.reserve(std::max<size_t>(128, text->size() + 1));
  line += *text;
  line += '\n';
  return line;
}

namespace {

// Milliseconds left until the deadline, rounded up, for poll; 0 once it has passed.
int millis_left(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would turn the last 0.4 ms into 0, which the callers take as a passed deadline;
  // rounded up, it is 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap of 2^30 ms, about 12 days, keeps the value within poll's int argument.
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

util::Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT leaves all waiting to the poll below, where the deadline applies.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return util::fail("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::fail_errno(errno);
    // The deadline is consulted only when the socket accepts no more, so a reply that fits the
    // send buffer goes out without any wait.
    int wait = millis_left(deadline);
    if (wait == 0) return util::fail(util::Error::with_os_error("write timed out", ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return util::fail_errno(errno);
  }
  return {};
}

enum class ReadEnd { Line, Empty, TimedOut, Failed };

struct ReadOutcome {
  ReadEnd end = ReadEnd::Empty;
  std::string line;
  // Stays false for a last line ended by the end of the stream, which is still answered as a
  // request.
  bool whole_line = false;  // the line feed arrived
  util::Error error;
};

// Reads one line (see the header): at most MAX_REQUEST_READ bytes, the line feed
// included when one came; bytes after it are never looked at.
ReadOutcome read_line(int fd, Clock::time_point deadline, const std::function<void()>& bytes_arrived) {
  ReadOutcome out;
  char buf[8192];
  for (;;) {
    int wait = millis_left(deadline);
    if (wait == 0) {
      out.end = ReadEnd::TimedOut;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.end = ReadEnd::Failed;
      out.error = util::Error::last_os_error();
      return out;
    }
    if (r == 0) continue;  // the deadline check above decides
    // Told before the bytes leave the socket, so that the server, peeking at it, finds
    // them either still there or already counted.
    if (bytes_arrived) bytes_arrived();
    // Never 0, because the loop ends once the line holds MAX_REQUEST_READ bytes. After eight full
    // chunks of 8192, 65536 bytes are held and room is 1.
    size_t room = std::min(sizeof buf, MAX_REQUEST_READ - out.line.size());
    ssize_t n = ::recv(fd, buf, room, 0);
    if (n < 0) {
      // Readiness reported by poll can be gone by the time of the recv; waiting again is right,
      // still under the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      out.end = ReadEnd::Failed;
      out.error = util::Error::last_os_error();
      return out;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    auto newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      out.line.append(chunk.substr(0, newline + 1));
      out.whole_line = true;
      break;
    }
    out.line.append(chunk);
    if (out.line.size() >= MAX_REQUEST_READ) break;
  }
  // UTF-8 is checked on the whole line and not on each chunk, since one character may be split
  // across two reads.
  if (out.line.empty()) {
    out.end = ReadEnd::Empty;
  } else if (!util::is_valid_utf8(out.line)) {
    out.end = ReadEnd::Failed;
    out.error = util::Error("stream did not contain valid UTF-8");
  } else {
    out.end = ReadEnd::Line;
  }
  return out;
}

// The writer task of a dispatched connection: writes until the queue is closed and
// empty or a write fails, then shuts down the sending side.
void run_writer(ReplyQueue& queue, int fd, std::chrono::milliseconds timeout) {
  while (auto reply = queue.pop()) {
    if (!write_reply(fd, *reply, timeout)) break;
  }
  // After a failed write this makes further pushes fail instead of piling up replies that nobody
  // will take.
  queue.abandon();
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

util::Status write_reply(int fd, const Reply& reply, std::chrono::milliseconds timeout) {
  return send_all(fd, encode_reply_line(reply), Clock::now() + timeout);
}

void handle_connection(Socket socket, const ConnectionSettings& settings, const ReadWatch& watch) {
  // The server is told exactly once, before this connection's socket can close.
  struct TellServer {
    const std::function<bool(bool)>& read_ended;
    bool told = false;
    bool operator()(bool whole_line) {
      // Set before the call, so the destructor does not report a second time if the callback
      // throws.
      told = true;
      return !read_ended || read_ended(whole_line);
    }
    // Covers leaving by an exception before the read's end was reported.
    ~TellServer() {
      if (!told && read_ended) (void)read_ended(false);
    }
  } tell_server{watch.ended};

  ReadOutcome read = read_line(socket.get(), Clock::now() + settings.read_deadline, watch.bytes_arrived);
  if (!tell_server(read.end == ReadEnd::Line && read.whole_line)) return;
  switch (read.end) {
    case ReadEnd::TimedOut:
      LOG_WARN("Control request read timed out");
      return;
    case ReadEnd::Failed:
      LOG_WARN("Control request read failed: {}", read.error);
      return;
    case ReadEnd::Empty:
      return;
    case ReadEnd::Line:
      break;
  }

  auto classified = classify_line(read.line);
  // Nothing below uses the line, so its memory is given back before a dispatch that may run long.
  read.line = std::string();
  if (auto* error_reply = std::get_if<Reply>(&classified)) {
    (void)write_reply(socket.get(), *error_reply, settings.write_timeout);
    return;
  }
  const Request& request = std::get<Request>(classified);

  // The socket outlives this task's hold on it while the writer still writes.
  auto shared_socket = std::make_shared<Socket>(std::move(socket));
  // Shared ownership lets a copy of the progress sink outlive this function and still push into a
  // valid, closed queue.
  auto queue = std::make_shared<ReplyQueue>();
  auto writer = runtime::spawn_blocking([queue, shared_socket, timeout = settings.write_timeout] {
    run_writer(*queue, shared_socket->get(), timeout);
  });

  std::optional<AfterReply> after;
  {
    // Closes the queue however the dispatch ends, so the writer always finishes.
    struct CloseOnExit {
      ReplyQueue& queue;
      ~CloseOnExit() { queue.close(); }
    } close_on_exit{*queue};
    DispatchResult result = settings.dispatch(request, ProgressSink(queue));
    queue->push(std::move(result.reply));
    result.held_until_queued.reset();  // frees the operation guard, now that the reply is queued
    // Copied out because the result ends with this block, while the follow-up has to wait for the
    // writer.
    after = result.after;
  }
  (void)writer.join();
  shared_socket.reset();

  if (!after) return;
  switch (*after) {
    case AfterReply::Quit:
      LOG_INFO("Quit requested via control channel");
      break;
    case AfterReply::Relaunch:
      LOG_INFO("Relaunching to apply desktop update (control channel)");
      break;
  }
  // Runs even when the writer failed: a client that left before reading its reply does not cancel
  // the quit or relaunch.
  if (settings.follow_up) settings.follow_up(*after);
}

}  // namespace control::server
