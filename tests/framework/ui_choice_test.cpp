/*
 * Checks how the desktop settles on a user interface and what it hands to the GTK one. The choice
 * is tested first as a pure function of three values, then through choose_backend, which reads the
 * environment and falls back to headless when the GTK module cannot be loaded. Further tests cover
 * the icon directory, the values and callbacks in the GTK start-up structure, and the thread with
 * a chosen stack size. Environment variables must be set before the call under test, since that is
 * when they are read.
 */
#include "framework/ui_choice.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include "fixture.h"
#include "framework/app.h"
#include "logging/log.h"
#include "support/test_support.h"

namespace {

using framework::UiKind;
using testsupport::ScopedEnv;

TEST(UiChoice, DecisionTable) {
  struct Case {
    const char* ui;
    const char* display;
    const char* wayland;
    UiKind kind;
    bool explicit_choice;
    bool ignored;
  };
  // An empty string counts as unset, for the choice as for the displays. Only the exact lower-case
  // names are explicit choices: "GTK" is flagged as ignored and the displays decide, here headless
  // because there is none, while "qt" with display ":0" still ends in GTK.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, UiKind::Headless, false, false},
      {nullptr, ":0", nullptr, UiKind::Gtk, false, false},
      {nullptr, nullptr, "wayland-0", UiKind::Gtk, false, false},
      {nullptr, "", "", UiKind::Headless, false, false},
      {"", ":0", nullptr, UiKind::Gtk, false, false},
      {"gtk", nullptr, nullptr, UiKind::Gtk, true, false},
      {"headless", ":0", "wayland-0", UiKind::Headless, true, false},
      {"GTK", nullptr, nullptr, UiKind::Headless, false, true},
      {"qt", ":0", nullptr, UiKind::Gtk, false, true},
  };
  for (const auto& c : cases) {
    auto d = framework::decide_ui(c.ui, c.display, c.wayland);
    SCOPED_TRACE(std::string(c.ui ? c.ui : "(unset)") + " " + (c.display ? c.display : "(unset)"));
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.explicit_choice, c.explicit_choice);
    EXPECT_EQ(d.ignored_env, c.ignored);
  }
}

TEST(UiChoice, AModuleThatCannotBeUsedFallsBackToHeadlessWithALogLine) {
  auto app = framework::AppHandle::create(fwtest::context());
  auto init = framework::gtk_init_for(app);
  auto missing = framework::load_gtk_backend("/nonexistent/libkorvane_gtk.so", init);
  ASSERT_FALSE(missing);
  // Only the beginning is compared, because the text after the colon comes from the system's
  // loader.
  EXPECT_EQ(missing.error().message().rfind("cannot load \"/nonexistent/libkorvane_gtk.so\": ", 0), 0u)
      << missing.error().message();
  // A loadable library without the factory.
  auto no_factory = framework::load_gtk_backend("libm.so.6", init);
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(no_factory.error().message(), "\"libm.so.6\" has no korvane_create_gtk_backend");

  // The test binary has no module beside it: asked for gtk, it runs headless and says so.
  ScopedEnv ui("KORVANE_DESKTOP_UI", "gtk");
  // Cleared so that headless settings from the surrounding test run cannot reach the backend
  // chosen below.
  ScopedEnv journal(framework::HEADLESS_JOURNAL_ENV, std::nullopt);
  ScopedEnv script(framework::HEADLESS_SCRIPT_ENV, std::nullopt);
  logging::testing::Capture cap;
  auto backend = framework::choose_backend(app);
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->name(), "headless");
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "GTK backend not available: cannot load"));
  EXPECT_TRUE(cap.contains(logging::Level::Info, "Desktop backend: headless"));
}

TEST(UiChoice, TheIconThemeDirectoryLiesBesideTheResourceDirectory) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    std::filesystem::path resources;
    std::filesystem::path icons;
  };
  const Case cases[] = {
      {"/opt/korvane/share/korvane-desktop", "/opt/korvane/share/icons"},
      {"/opt/korvane/share/korvane-desktop/", "/opt/korvane/share/icons"},
      {"/opt/korvane/bin/../share/korvane-desktop", "/opt/korvane/share/icons"},
      {"build/demo/share/korvane-desktop", cwd / "build/demo/share/icons"},
  };
  // The last component is replaced by "icons" after the path is made absolute and ".." is
  // resolved. A trailing slash must not count as a component, or the second case would give
  // "korvane-desktop/icons".
  for (const Case& c : cases) EXPECT_EQ(framework::icon_theme_dir_for(c.resources), c.icons) << c.resources;
}

TEST(UiChoice, GtkInitCarriesTheApplicationsValues) {
  testsupport::TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv rt("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv host(framework::TRAY_REQUIRE_HOST_ENV, "0");
  auto app = framework::AppHandle::create(fwtest::context());
  auto init = framework::gtk_init_for(app);
  EXPECT_EQ(init.abi_version, framework::UI_BACKEND_ABI_VERSION);
  EXPECT_EQ(init.identifier, "io.korvane.desktop");
  EXPECT_EQ(init.product_name, "Korvane Vantor");
  EXPECT_FALSE(init.require_tray_host);
  EXPECT_EQ(init.icon_dir, dir / ".local/share/io.korvane.desktop/tray");
  {
    ScopedEnv resources(framework::RESOURCE_DIR_ENV, (dir / "opt/share/korvane-desktop").string());
    EXPECT_EQ(framework::gtk_init_for(app).icon_theme_dir, dir / "opt/share/icons");
  }

  std::filesystem::create_directory(dir / "rt");
  ::chmod((dir / "rt").c_str(), 0700);
  ScopedEnv rt2("XDG_RUNTIME_DIR", (dir / "rt").string());
  ScopedEnv host2(framework::TRAY_REQUIRE_HOST_ENV, std::nullopt);
  // Built anew because the structure holds the values found at the time of the call: now there is
  // a runtime directory for the icons, and the unset host variable means that a host is required.
  init = framework::gtk_init_for(app);
  EXPECT_TRUE(init.require_tray_host);
  EXPECT_EQ(init.icon_dir, dir / "rt" / "io.korvane.desktop");

  bool hook = false;
  // Set after `init` was built, yet on_display_lost must reach it: the callback has to look the
  // hook up when it fires.
  app.set_emergency_hook([&] { hook = true; });
  init.on_display_lost();
  EXPECT_TRUE(hook);
  logging::testing::Capture cap;
  init.log(logging::Level::Warn, "gtk", "toolkit says hi");
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "toolkit says hi"));
}

TEST(ContextThread, RunsOnABigNamedStackAndReportsCreationFailures) {
  size_t stack = 0;
  char name[16] = {};
  auto st = framework::run_on_thread_with_stack("app-context", framework::CONTEXT_THREAD_STACK, [&] {
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(st);
  // The locals written by the thread are read here without a lock, which is sound only because the
  // call returns after the thread has finished.
  EXPECT_GE(stack, 8'388'608u);
  EXPECT_STREQ(name, "app-context");
  // One byte is below the smallest stack a thread may have, so the creation fails and the body
  // must never start.
  auto refused = framework::run_on_thread_with_stack("tiny", 1, [] { ADD_FAILURE() << "must not run"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid argument (os error 22)");
}

}  // namespace
