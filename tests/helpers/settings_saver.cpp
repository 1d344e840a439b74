// Test helper: saves settings to the file named by its argument in an endless loop,
// alternating between two documents (see settings_saver.h), until it is killed. Writes
// "ready\n" on standard output once the first save is complete.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "settings/settings.h"
#include "settings_saver.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_saver FILE\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const settings::Settings docs[2] = {settings_saver::document(0), settings_saver::document(1)};
  for (unsigned long i = 0;; ++i) {
    auto st = settings::write_settings_file(docs[i % 2], file);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().chain().c_str());
      return 1;
    }
    if (i == 0 && ::write(1, "ready\n", 6) != 6) return 1;
  }
}
