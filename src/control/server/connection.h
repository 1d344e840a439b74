// One accepted connection of the control socket: read one request line, answer it, and
// carry out a quit or relaunch only after every reply has been written.
//
// Life of a connection:
//   1. Read one line: bytes up to and including the first line feed, or up to the end of
//      the client's data, or MAX_REQUEST_READ bytes, whichever comes first, all within
//      one read deadline counted from the start (bytes arriving do not move it). The
//      bytes must be valid UTF-8 as a whole.
//        - deadline passed: WARN "Control request read timed out", no reply;
//        - read failure or invalid UTF-8: WARN "Control request read failed: {error}",
//          no reply;
//        - nothing at all before the end of the stream: no log, no reply.
//   2. `classify_line`: an error reply ("request too large", "invalid request: {error}")
//      is written straight onto the socket (a failed write is ignored) and the
//      connection ends.
//   3. A request runs through the dispatch while a writer task of its own writes every
//      reply queued on the connection's reply queue (progress replies as they arise,
//      then the final one). When the dispatch has returned, its final reply is queued
//      and the queue closed; the writer writes what is left, shuts down the sending side
//      and ends. Its first failed write (client gone, write deadline passed) ends it at
//      once and silently; the operation runs on and later replies are dropped.
//   4. Then the follow-up: Quit -> INFO "Quit requested via control channel";
//      Relaunch -> INFO "Relaunching to apply desktop update (control channel)"; each
//      then handed to the follow-up function (exit or restart of the application).
//
// Every write is a non-blocking send with MSG_NOSIGNAL under a per-reply deadline, so a
// client that never reads cannot hold a connection (or a quit waiting behind it) for
// ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "control/protocol/messages.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace control::server {

// The longest request line accepted, line feed included.
inline constexpr std::size_t MAX_REQUEST_LINE = 65536;
// The most bytes ever read from a connection: one more than the longest line.
inline constexpr std::size_t MAX_REQUEST_READ = MAX_REQUEST_LINE + 1;

inline constexpr std::chrono::milliseconds DEFAULT_READ_DEADLINE{30000};
inline constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT{30000};

// What the connection does once every reply of a request has been written.
enum class AfterReply { Quit, Relaunch };

// The unbounded reply queue of one dispatched connection. Pushing never waits and works
// from any thread; pushes after `close` or after the writer has gone are dropped.
// Replies leave in the order in which they were pushed.
class ReplyQueue {
 public:
  // Queues the reply; false (and the reply is dropped) once the queue is closed or its
  // writer has gone.
  bool push(protocol::Reply reply);
  // No further pushes; the writer ends once it has written what is queued.
  void close();
  // The writer: waits for the next reply; nothing once the queue is closed and empty.
  std::optional<protocol::Reply> pop();
  // The writer has stopped: drops what is queued and every later push.
  void abandon();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Reply> replies_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The progress callback that a dispatched request hands to the operations. Cheap to
// copy; a copy kept after the dispatch has returned stays safe to call (its progress is
// dropped then).
class ProgressSink {
 public:
  explicit ProgressSink(std::shared_ptr<ReplyQueue> queue) : queue_(std::move(queue)) {}

  // send_progress(*this, step, detail).
  void operator()(std::string_view step, std::string_view detail) const;

 private:
  friend void send_progress(const ProgressSink& sink, std::string_view step, std::string_view detail);
  std::shared_ptr<ReplyQueue> queue_;
};

// Copies both texts into a progress reply and queues it on the sink's connection
// without waiting; dropped silently once the connection's writer has gone or the
// request has been answered. Never fails.
void send_progress(const ProgressSink& sink, std::string_view step, std::string_view detail);

// What a dispatched request ends with: its final reply (ok, err, status or
// update_check) and what to do once every reply has been written.
struct DispatchResult {
  protocol::Reply reply;
  std::optional<AfterReply> after;
  // Whatever must live until the final reply has been queued (the operation guard of a
  // guarded request); the connection drops it right after queuing the reply.
  std::shared_ptr<void> held_until_queued = nullptr;
};

// Runs one request. Progress replies go through the sink while it runs; the final
// reply is returned. Must not throw.
using Dispatch = std::function<DispatchResult(const protocol::Request& request, const ProgressSink& progress)>;

// Carries out a follow-up (the application's exit with code 0, or its relaunch).
using FollowUp = std::function<void(AfterReply after)>;

// What every connection of a server shares.
struct ConnectionSettings {
  Dispatch dispatch;
  FollowUp follow_up;
  std::chrono::milliseconds read_deadline = DEFAULT_READ_DEADLINE;
  std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT;
};

// An owned descriptor (a socket, mostly), closed on destruction.
using Socket = util::UniqueFd;

// The request decoded from one line, or the error reply to send instead: "request too
// large" for a line longer than MAX_REQUEST_LINE bytes; otherwise the line is trimmed
// (Unicode white space) and decoded, a failure giving "invalid request: {error}".
std::variant<protocol::Request, protocol::Reply> classify_line(std::string_view line);

// The reply as one JSON line. A reply that cannot be encoded (a status record with a
// path that is not UTF-8) is replaced by err failed with the encoder's message, and
// WARN "Could not encode control reply: {error}" is logged.
std::string encode_reply_line(const protocol::Reply& reply);

// Writes the reply as one line on the (non-blocking) socket within `timeout`. Fails
// when the peer is gone, a send accepts nothing, or the time runs out (ETIMEDOUT).
util::Status write_reply(int fd, const protocol::Reply& reply, std::chrono::milliseconds timeout);

// How the server follows a connection's read (see Server).
struct ReadWatch {
  // Called each time bytes of the request (or the end of the stream) have arrived, before
  // they are read.
  std::function<void()> bytes_arrived;
  // Called once when the read has ended, however it ended, and before the connection
  // does anything else: `whole_line` tells whether a request line arrived up to its line
  // feed. Returning false means the server has taken the connection back to make room
  // for another: the connection then ends at once, silently.
  std::function<bool(bool whole_line)> ended;
};

// The whole life of one accepted, non-blocking connection (see above). Returns when the
// connection has ended and its follow-up has been carried out; never fails outward.
void handle_connection(Socket socket, const ConnectionSettings& settings, const ReadWatch& watch = {});

}  // namespace control::server
