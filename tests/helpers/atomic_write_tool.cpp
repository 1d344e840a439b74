// Test helper around util::atomic_write.
//   atomic_write_tool once TARGET TEXT   one write; prints "ok", or the error's outermost
//                                        message and its whole chain on two lines (exit 1)
//   atomic_write_tool loop TARGET SIZE   rewrites TARGET forever with SIZE bytes of 'a',
//                                        then of 'b', and so on (until killed)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/file_util.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "once" && argc == 4) {
    auto r = util::atomic_write(argv[2], argv[3]);
    if (r) {
      std::printf("ok\n");
      return 0;
    }
    std::printf("%s\n%s\n", r.error().message().c_str(), r.error().chain().c_str());
    return 1;
  }
  if (mode == "loop" && argc == 4) {
    size_t size = std::strtoul(argv[3], nullptr, 10);
    for (char c = 'a';; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
      if (auto r = util::atomic_write(argv[2], std::string(size, c)); !r) {
        std::fprintf(stderr, "%s\n", r.error().chain().c_str());
        return 1;
      }
    }
  }
  std::fprintf(stderr, "usage: atomic_write_tool once TARGET TEXT | loop TARGET SIZE\n");
  return 2;
}
