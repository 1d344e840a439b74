// The tray icon on the headless backend: the image, creation and its failures, clicks.
#include "tray/icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/headless.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "tray/png.h"
#include "tray/tray_world.h"

namespace {

using framework::InjectedFailure;
using framework::TrayEvent;
using logging::Level;
using traytest::TrayWorld;
using traytest::WorldOptions;

// PANICKED is compared as a complete WARN line in the failure table, for the cases where the
// backend throws. Failures that are returned as errors get a different line there: a fixed start,
// the error's own text and a fixed ending.
constexpr const char* CREATED = "System tray icon created successfully";
constexpr const char* PANICKED =
    "System tray creation panicked (appindicator library not usable?). Running without tray.";

// Bitwise CRC-32 in the form PNG chunks carry: the register starts with all bits set, bytes are
// fed low bit first, and the result is inverted. It must run over the chunk type and data
// together, without the length field, or a decoder rejects the chunk.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The mask 0u - (crc & 1u) is 0xFFFFFFFF when the low bit is 1 and 0 when it is 0, so the
    // polynomial is mixed in only when a set bit is shifted out. Unsigned arithmetic makes the
    // wrap-around well defined.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores integers with the highest byte first: 5000 is 0x1388 and becomes the bytes 00 00 13
// 88. Each cast keeps the low eight bits of the shifted value, and being explicit it also avoids a
// narrowing error in the braced list.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG signature, a well-formed IHDR for an 8-bit RGBA image of the given size, and the
// start of an IDAT chunk (reading the header stops there).
std::string png_header(uint32_t width, uint32_t height) {
  // The length 5 has to be given because the literal contains zero bytes; without it the string
  // would end after the 08 and 06. With the two sizes the data comes to 4 + 4 + 5 = 13 bytes, the
  // number written in front of the chunk below.
  std::string body = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  // The IDAT chunk announces 64 bytes of data but none follow, so this string can serve only a
  // test that is decided by the header.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc32(body)) + be32(64) + "IDAT";
}

TEST(TrayIconImage, EmbeddedImageIsA36PixelBlackGlyphWithAlpha) {
  const std::string_view png = tray::icon::embedded_png();
  // The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, together 33. Stopping here
  // on a shorter string keeps the fixed offsets below in range.
  ASSERT_GT(png.size(), 33u);
  // The file itself is 8-bit RGBA (decoding would convert any other type).
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The IHDR data begins at offset 16, after the signature, the chunk length and the chunk type.
  // Width fills 16 to 19 and height 20 to 23, which puts the bit depth at 24 and the colour type
  // at 25.
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";

  auto image = tray::icon::decode_png(png);
  ASSERT_TRUE(image) << image.error().chain();
  EXPECT_EQ(image->width, 36u);
  EXPECT_EQ(image->height, 36u);
  ASSERT_EQ(image->rgba.size(), 36u * 36u * 4u);
  // Partly transparent pixels, such as smoothed edges, count as neither opaque nor clear, so the
  // two totals need not add up to 36 * 36 = 1296.
  size_t opaque = 0, clear = 0;
  for (size_t i = 0; i < image->rgba.size(); i += 4) {
    // The OR of red, green and blue is 0 only if all three are 0. This is an ASSERT so that a
    // coloured image stops at its first bad pixel instead of reporting each one.
    ASSERT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4 << " is not black";
    opaque += image->rgba[i + 3] == 255;
    clear += image->rgba[i + 3] == 0;
  }
  EXPECT_GT(opaque, 100u) << "a glyph, not an empty image";
  EXPECT_GT(clear, 100u) << "a glyph, not a filled square";
}

TEST(TrayIconImage, UndecodableBytesAreErrors) {
  const std::string real(tray::icon::embedded_png());
  struct Case {
    const char* what;
    std::string bytes;
    std::string message_start;
  };
  // The oversized case uses a header with a correct checksum, so it gets past the readability
  // error and reaches the size check. Its height of 36 is acceptable, which leaves the width of
  // 5000 as the one reason to refuse it.
  const Case cases[] = {
      {"empty", "", "the tray image is not a readable PNG: "},
      {"not a PNG", "GIF89a, certainly not a PNG", "the tray image is not a readable PNG: "},
      {"cut short", real.substr(0, real.size() / 2), "the tray image is not a readable PNG: "},
      {"too large", png_header(5000, 36), "the tray image is 5000 x 36 pixels, not between 1 and 1024 on each side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = tray::icon::decode_png(c.bytes);
    ASSERT_FALSE(image);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // unreadable cases need that because what follows the colon is not fixed here.
    EXPECT_EQ(image.error().message().rfind(c.message_start, 0), 0u) << image.error().message();
    EXPECT_GT(image.error().message().size(), c.message_start.size() - 1);
  }
}

TEST(TrayIcon, CreateMakesTheIconWithMenuAndHandlers) {
  TrayWorld w;
  // The capture has to exist before the icon is created, since the success line is logged during
  // that call.
  logging::testing::Capture cap;
  ASSERT_TRUE(w.create_icon(tray::icon::embedded_png()));
  EXPECT_TRUE(cap.contains(Level::Info, CREATED));
  EXPECT_EQ(cap.count(Level::Warn), 0u);

  auto trays = w.entries("tray");
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].find("id")->as_string(), "main");
  EXPECT_EQ(trays[0].find("tooltip")->as_string(), "Korvane Vantor");
  EXPECT_TRUE(trays[0].find("template")->as_bool());
  EXPECT_EQ(trays[0].find("width")->as_number().as_u64(), 36u);
  EXPECT_EQ(trays[0].find("height")->as_number().as_u64(), 36u);
  EXPECT_EQ(w.entries("menu").size(), 1u);
  EXPECT_TRUE(w.backend->tray_has_menu());
  EXPECT_TRUE(w.backend->tray_has_event_handler());
  EXPECT_TRUE(w.backend->has_menu_handler());
  EXPECT_NE(tray::slot_item(w.slots.status), nullptr);
}

// The setup hook calls the public form: the embedded image and the process-wide slots.
TEST(TrayIcon, PublicCreateFillsTheProcessWideSlots) {
  TrayWorld w;
  ASSERT_TRUE(tray::icon::create(*w.app, w.state));
  // Its backend version refresh runs the real detection; let it end inside this world.
  runtime::wait_idle(std::chrono::seconds(30));
  // Another test in this process may have filled them first; either way they hold items.
  const std::pair<const tray::ItemSlot*, const char*> slots[] = {
      {&tray::STATUS_ITEM, "status"},
      {&tray::VERSION_ITEM, "version"},
      {&tray::VANTOR_VERSION_ITEM, "vantor_version"},
      {&tray::CHANNEL_STABLE_ITEM.slot, "channel_stable"},
      {&tray::CHANNEL_BETA_ITEM.slot, "channel_beta"},
      {&tray::CHANNEL_DEV_ITEM.slot, "channel_dev"},
      {&tray::BACKEND_VANTOR_STABLE_ITEM.slot, "backend_vantor_stable"},
      {&tray::BACKEND_VANTOR_BETA_ITEM.slot, "backend_vantor_beta"},
      {&tray::STARTUP_ENABLE_ITEM.slot, "startup_enable"},
      {&tray::STARTUP_DISABLE_ITEM.slot, "startup_disable"},
  };
  for (const auto& [slot, id] : slots) {
    auto item = tray::slot_item(*slot);
    ASSERT_NE(item, nullptr) << id;
    EXPECT_EQ(item->id(), id);
  }
}

// The cases differ in how far creation gets. A failure before the icon exists leaves no tray and
// starts no refresh; one during the menu build leaves a bare icon, without menu or handlers, and
// one refresh. Both end in a single WARN line and false, whether the backend reports an error or
// throws.
TEST(TrayIcon, FailuresGiveOneWarnLineAndFalse) {
  const std::string failed = "Failed to create system tray icon: ";
  const std::string without = ". Running without tray.";
  struct Case {
    const char* what;
    bool tray_offered;
    // Empty for the first case, where the world itself offers no tray and nothing has to be
    // injected.
    std::optional<InjectedFailure> failure;
    std::string warn;  // the whole WARN line
    bool icon_stays;   // the failure came after the icon was made
  };
  // Once the icon exists the menu build has begun: its version refresh runs anyway.
  const Case cases[] = {
      {"plain headless has no tray", false, std::nullopt, failed + "no system tray in headless mode" + without, false},
      {"tray creation refused", true, InjectedFailure{InjectedFailure::Op::CreateTray, std::nullopt, false},
       failed + "failed to create the tray (injected failure of create_tray)" + without, false},
      {"tray creation throws", true, InjectedFailure{InjectedFailure::Op::CreateTray, std::nullopt, true}, PANICKED,
       false},
      {"menu build fails on a radio item", true, InjectedFailure{InjectedFailure::Op::BuildMenu, "channel_beta", false},
       failed + "failed to build menu item channel_beta (injected failure of build_menu)" + without, true},
      {"menu build throws", true, InjectedFailure{InjectedFailure::Op::BuildMenu, std::nullopt, true}, PANICKED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorldOptions o;
    o.tray = c.tray_offered;
    TrayWorld w(o);
    // The failure must be injected between building the world and creating the icon: the backend
    // belongs to the world, and the creation is what has to run into it.
    if (c.failure) w.backend->inject(*c.failure);
    logging::testing::Capture cap;
    EXPECT_FALSE(w.create_icon(tray::icon::embedded_png()));

    auto records = cap.records();
    std::vector<std::string> warns;
    for (const auto& r : records)
      if (r.level == Level::Warn) warns.push_back(r.message);
    // Comparing the whole list checks the number of WARN lines and their exact text at once; a
    // second warning would fail it as surely as a wrong one.
    EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    EXPECT_FALSE(cap.contains(Level::Info, CREATED));

    EXPECT_EQ(w.backend->has_tray(), c.icon_stays);
    EXPECT_FALSE(w.backend->tray_has_menu());
    EXPECT_FALSE(w.backend->tray_has_event_handler());
    EXPECT_FALSE(w.backend->has_menu_handler());
    for (const auto& [slot, id] : w.slots.all()) EXPECT_EQ(tray::slot_item(*slot), nullptr) << id;
    EXPECT_EQ(w.refresh_runs(c.icon_stays ? 1 : 0), c.icon_stays ? 1 : 0);
  }
}

// Without a tray host the start goes on as without a tray (false: the dashboard opens),
// but the icon is kept whole, so a host that comes later shows it with a working menu.
TEST(TrayIcon, NoTrayHostGivesFalseButKeepsTheIconWithItsMenu) {
  TrayWorld w;
  w.backend->inject(InjectedFailure{InjectedFailure::Op::TrayHost, std::nullopt, false});
  logging::testing::Capture cap;
  EXPECT_FALSE(w.create_icon(tray::icon::embedded_png()));

  std::vector<std::string> lines;
  // Putting the level name in front of each message lets one comparison fix the level, text and
  // order of both lines, and rules out any further record.
  for (const auto& r : cap.records()) lines.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN Failed to create system tray icon: no system tray host on this desktop (injected failure "
                       "of tray_host). Running without tray.",
                       "INFO The tray icon will show when a system tray host appears"}));

  EXPECT_TRUE(w.backend->has_tray());
  EXPECT_TRUE(w.backend->tray_has_menu());
  EXPECT_TRUE(w.backend->tray_has_event_handler());
  EXPECT_TRUE(w.backend->has_menu_handler());
  for (const auto& [slot, id] : w.slots.all()) EXPECT_NE(tray::slot_item(*slot), nullptr) << id;
  EXPECT_EQ(w.refresh_runs(1), 1);

  // The menu and the click handler work.
  w.backend->click("open_dashboard");
  w.pump();
  const TrayEvent release{TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Up};
  w.backend->send_tray_event(release);
  w.pump();
  // One entry comes from the menu's open_dashboard item and one from the left-button release, so
  // both ways in work on the icon that was kept.
  EXPECT_EQ(w.entries("open").size(), 2u);
}

TEST(TrayIcon, AnImageThatDoesNotDecodeMakesNoIcon) {
  TrayWorld w;
  logging::testing::Capture cap;
  // The bytes start with a correct PNG signature and go wrong only after it, so a check of the
  // signature alone would not catch them.
  EXPECT_FALSE(w.create_icon("\x89PNG\r\n\x1a\n garbage"));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].message.rfind("Failed to create system tray icon: the tray image is not a readable PNG: ", 0),
            0u)
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(". Running without tray.")) << records[0].message;
  EXPECT_FALSE(w.backend->has_tray());
  // No menu was built either, so decoding comes before the menu build, and a bad image leaves
  // nothing behind to undo.
  EXPECT_TRUE(w.entries("menu").empty());
  for (const auto& [slot, id] : w.slots.all()) EXPECT_EQ(tray::slot_item(*slot), nullptr) << id;
}

TEST(TrayIcon, OnlyALeftClickReleaseOpensTheDashboard) {
  TrayWorld w;
  ASSERT_TRUE(w.create_icon(tray::icon::embedded_png()));

  const TrayEvent::Kind kinds[] = {TrayEvent::Kind::Click, TrayEvent::Kind::DoubleClick, TrayEvent::Kind::Enter,
                                   TrayEvent::Kind::Move, TrayEvent::Kind::Leave};
  const TrayEvent::Button buttons[] = {TrayEvent::Button::Left, TrayEvent::Button::Right, TrayEvent::Button::Middle};
  const TrayEvent::State states[] = {TrayEvent::State::Down, TrayEvent::State::Up};
  // The loops cover 5 * 3 * 2 = 30 events, of which exactly one may open the dashboard. Each is
  // checked twice: against the predicate directly, and through the handler attached to the tray,
  // by how much the journal grows.
  for (auto kind : kinds) {
    for (auto button : buttons) {
      for (auto state : states) {
        const TrayEvent event{kind, button, state};
        const bool opens =
            kind == TrayEvent::Kind::Click && button == TrayEvent::Button::Left && state == TrayEvent::State::Up;
        EXPECT_EQ(tray::icon::opens_dashboard(event), opens);
        const size_t before = w.entries("open").size();
        w.backend->send_tray_event(event);
        w.pump();
        EXPECT_EQ(w.entries("open").size(), before + (opens ? 1 : 0))
            << "kind " << int(kind) << ", button " << int(button) << ", state " << int(state);
      }
    }
  }
  auto opens = w.entries("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].find("uri")->as_string(), "http://localhost:6052");
}

TEST(TrayIcon, EachClickReadsThePortAnew) {
  WorldOptions o;
  o.settings.port = 7001;
  TrayWorld w(o);
  ASSERT_TRUE(w.create_icon(tray::icon::embedded_png()));
  const TrayEvent release{TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Up};
  w.backend->send_tray_event(release);
  // The first click must be fully handled before the port changes. Were it still waiting in the
  // queue, it could read 7002 and the first address would be wrong.
  w.pump();
  w.state->settings.write()->port = 7002;
  w.backend->send_tray_event(release);
  w.pump();
  auto opens = w.entries("open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].find("uri")->as_string(), "http://localhost:7001");
  EXPECT_EQ(opens[1].find("uri")->as_string(), "http://localhost:7002");
}

}  // namespace
