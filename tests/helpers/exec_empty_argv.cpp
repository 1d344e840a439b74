// Runs the program named by argv[1] with an empty argument vector (argc == 0).
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: exec_empty_argv PROGRAM\n", stderr);
    return 127;
  }
  char* empty[] = {nullptr};
  ::execve(argv[1], empty, environ);
  std::perror("execve");
  return 127;
}
