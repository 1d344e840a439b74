// Shared pieces of the framework tests: the real application context, and an app built
// on a headless backend that the test drives.
#pragma once

#include <memory>
#include <stdexcept>

#include "framework/app.h"
#include "framework/headless.h"
#include "manifest/manifest.h"

namespace fwtest {

inline std::shared_ptr<const manifest::Context> context() {
  static auto ctx = [] {
    auto c = manifest::build_context(manifest::embedded_assets());
    if (!c) throw std::runtime_error(c.error().chain());
    return std::make_shared<const manifest::Context>(std::move(*c));
  }();
  return ctx;
}

// A handle on the calling thread (the main thread) with a headless backend attached.
inline framework::AppHandle handle_with(std::shared_ptr<framework::HeadlessBackend> backend) {
  auto app = framework::AppHandle::create(context());
  app.attach_backend(std::move(backend));
  return app;
}

inline std::shared_ptr<framework::HeadlessBackend> headless(framework::HeadlessScript script = {}) {
  framework::HeadlessOptions o;
  o.script = std::move(script);
  return framework::HeadlessBackend::create(std::move(o));
}

}  // namespace fwtest
