// Runs the refresh's tree copy once, for the benchmark (bench/tree_copy.sh).
//   tree_copy_tool SRC DST   copies SRC to DST with copy_dir_recursive and prints the
//                            copy's wall time in seconds; on failure the whole error
//                            chain on standard error and exit status 1
#include <chrono>
#include <cstdio>

#include "platform/python_env/copy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tree_copy_tool SRC DST\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto copied = platform::python_env::copy::copy_dir_recursive(argv[1], argv[2]);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!copied) {
    std::fprintf(stderr, "%s\n", copied.error().chain().c_str());
    return 1;
  }
  std::printf("%.6f\n", elapsed.count());
  return 0;
}
