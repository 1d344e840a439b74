// The target filter: which records reach the sinks.
//
// Directive syntax (the default is "korvane_desktop=info"; the environment variable
// KORVANE_DESKTOP_LOG replaces it completely when it parses):
//
//   directives := directive ("," directive)*
//   directive  := LEVEL | TARGET "=" LEVEL
//   LEVEL      := off | error | warn | info | debug | trace   (any letter case;
//                 trace is the same as debug: there is no finer level)
//   TARGET     := a module path such as korvane_desktop::settings (any text without
//                 white space, "," or "=")
//
// A target directive applies to records whose target equals TARGET or begins with
// TARGET followed by "::". A bare LEVEL applies to every target. Of the directives
// that apply to a record, the one with the longest target wins (a later one wins a
// tie); a record that no directive applies to is dropped. A level lets records of
// that level and the more severe ones through; "off" lets nothing through.
// Blanks around directives and around "=" are ignored, as are empty directives.
// Text that contains no directive, or any directive that does not fit the syntax,
// does not parse.
//
// Examples: "korvane_desktop=debug"; "korvane_desktop::settings=debug,korvane_desktop=info";
// "debug" (everything, libraries included); "off" (nothing).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace logging {

inline constexpr std::string_view DEFAULT_FILTER = "korvane_desktop=info";

class Filter {
 public:
  // nullopt when the text does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // "korvane_desktop=info".
  static Filter default_filter();

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // -1 for off, else the index of the least severe Level let through
  };
  std::vector<Directive> directives_;
};

}  // namespace logging
