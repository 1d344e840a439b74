// Test helper: the application role (lib::run) with test seams.
//   lib_run app [flags...]      lib::run with the parsed flags and the real plugins
//   lib_run context_fail        the application context fails to build
//   lib_run context_panic       building the context throws
//   lib_run plugin_fail         one plugin, whose init fails
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "lib/run.h"

namespace {

class FailingPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "fake"; }
  util::Status init(const framework::AppHandle&) override { return util::fail("boom"); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "app";
  std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  auto parsed = cli::parse_args(args, std::cout, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  cli::Cli cli = std::get<cli::Cli>(parsed);
  lib::RunSeams seams;
  if (mode == "context_fail")
    seams.make_context = []() -> util::Result<manifest::Context> { return util::fail("boom"); };
  if (mode == "context_panic")
    seams.make_context = []() -> util::Result<manifest::Context> { throw std::runtime_error("kaboom"); };
  if (mode == "plugin_fail")
    seams.plugins = [] {
      std::vector<std::unique_ptr<framework::Plugin>> list;
      list.push_back(std::make_unique<FailingPlugin>());
      return list;
    };
  lib::run(std::move(cli), std::move(seams));
}
