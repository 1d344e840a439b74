// Test helper: looks texts up in the process-wide message table, which is built from
// this process's environment on the first lookup.
//   i18n_lookup ARG...
// Each argument, in order:
//   set:NAME=VALUE            sets an environment variable (to show that later changes
//                             have no effect once the table is built)
//   KEY                       prints i18n::t(KEY)
//   KEY?NAME=VALUE&NAME=VALUE prints i18n::t_with(KEY, pairs)
// Every printed text is followed by a NUL byte. At the end, each log record made during
// the run is written to standard error as "LEVEL message" on a line of its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  logging::testing::Capture capture;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("set:")) {
      std::string assignment(arg.substr(4));
      size_t eq = assignment.find('=');
      if (eq == std::string::npos) return 2;
      ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
      continue;
    }
    std::string text;
    size_t question = arg.find('?');
    if (question == std::string_view::npos) {
      text = i18n::t(arg);
    } else {
      std::vector<i18n::Arg> pairs;
      std::string_view rest = arg.substr(question + 1);
      while (!rest.empty()) {
        std::string_view pair = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return 2;
        pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
      }
      text = i18n::t_with(arg.substr(0, question), pairs);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\0', stdout);
  }
  for (const auto& record : capture.records()) {
    std::fprintf(stderr, "%s %s\n", std::string(logging::level_name(record.level)).c_str(),
                 record.message.c_str());
  }
  return 0;
}
