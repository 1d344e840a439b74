// Fuzzes the JSON reader: whole-value parsing, the pull interface (which must agree with
// it, errors included), and the writers (whatever is accepted must read back equal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

// Ends the process with a trap instead of returning, so the fuzzer records a broken check as a
// crash.
[[noreturn]] void fail_check(const char* what) {
  (void)what;
  __builtin_trap();
}

#define CHECK(cond)                 \
  do {                              \
    if (!(cond)) fail_check(#cond); \
  } while (false)

// Rebuilds a value through the pull interface.
util::Result<json::Value> walk(json::Reader& r) {
  auto t = r.peek();
  if (!t) return tl::unexpected(t.error());
  if (*t == json::Type::Object) {
    if (auto st = r.begin_object(); !st) return tl::unexpected(st.error());
    json::Object o;
    for (;;) {
      // The result has two layers: a failed outer one is a reader error, while a success holding
      // no key marks the end of the object.
      auto key = r.next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      auto v = walk(r);
      if (!v) return v;
      o.push_back(std::move(**key), std::move(*v));
    }
    return json::Value(std::move(o));
  }
  if (*t == json::Type::Array) {
    if (auto st = r.begin_array(); !st) return tl::unexpected(st.error());
    json::Array a;
    for (;;) {
      // Must be asked before every element: a false value means the array has closed, so there is
      // nothing for walk to read.
      auto more = r.next_element();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      auto v = walk(r);
      if (!v) return v;
      a.push_back(std::move(*v));
    }
    return json::Value(std::move(a));
  }
  return r.read_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);

  json::Reader r(text);
  auto walked = walk(r);
  // The reader may be finished only after a successful walk. For the text `1 2` the walk yields 1
  // and finish has to report the rest, just as the whole-value parser has to reject it.
  util::Status finished = walked ? r.finish() : util::Status();
  const bool pull_ok = walked && finished;
  CHECK(pull_ok == static_cast<bool>(parsed));
  if (!parsed) {
    // The check above guarantees that one of the two stages failed here. When the walk succeeded
    // the error must be in finish, otherwise it is in the walk.
    const std::string& pull_error = walked ? finished.error().message() : walked.error().message();
    CHECK(pull_error == parsed.error().message());
    return 0;
  }
  CHECK(*walked == *parsed);
  CHECK(r.depth() == 0);

  json::Reader skipper(text);
  CHECK(skipper.skip_value() && skipper.finish());

  (void)json::describe(*parsed);
  for (const std::string& written : {json::to_compact(*parsed), json::to_pretty(*parsed)}) {
    auto back = json::parse(written);
    CHECK(back);
    CHECK(*back == *parsed);
    CHECK(json::to_compact(*back) == json::to_compact(*parsed));
  }
  // The sorted text only has to parse; unlike the two forms above it is not compared with the
  // original value.
  auto sorted = json::parse(json::to_sorted(*parsed));
  CHECK(sorted);
  return 0;
}
