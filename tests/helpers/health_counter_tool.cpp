// Test helper around the repair-budget counters, for runs as another user.
//   health_counter_tool bump PATH VALUE      platform::health::bump_counter
//   health_counter_tool may-repair PARENT    platform::health::may_repair_tree
// Prints "true" or "false", then the message of every WARN record made, one per line.
#include <cstdio>
#include <string>

#include "logging/log.h"
#include "platform/health/health.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  logging::testing::Capture cap;
  bool result = false;
  if (mode == "bump" && argc == 4) {
    result = platform::health::bump_counter(argv[2], static_cast<std::uint32_t>(std::stoul(argv[3])));
  } else if (mode == "may-repair" && argc == 3) {
    result = platform::health::may_repair_tree(argv[2]);
  } else {
    std::fprintf(stderr, "usage: health_counter_tool bump PATH VALUE | may-repair PARENT\n");
    return 2;
  }
  std::printf("%s\n", result ? "true" : "false");
  for (const auto& r : cap.records()) {
    if (r.level == logging::Level::Warn) std::printf("%s\n", r.message.c_str());
  }
  return 0;
}
