/*
 * Keeps the tray's changeable menu lines in process-wide slots and re-labels them on request. A
 * slot takes its item once, and later changes read that item back through slot_item, so an empty
 * slot turns a change into a no-op. Radio items add a marker and a label computed on demand.
 * Failed changes never reach the caller of set_slot_text, while RadioItem::build returns them and
 * RadioItem::refresh logs them.
 */
#include "tray/items.h"

#include <exception>

#include "i18n/i18n.h"
#include "logging/log.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::tray";
}

namespace tray {

ItemSlot STATUS_ITEM;
ItemSlot VERSION_ITEM;
ItemSlot VANTOR_VERSION_ITEM;

// Labels are functions, so the translated pair below asks i18n only when a text is needed, not
// during static initialisation.
RadioItem CHANNEL_STABLE_ITEM{[] { return std::string("Stable"); }, {}};
RadioItem CHANNEL_BETA_ITEM{[] { return std::string("Beta"); }, {}};
RadioItem CHANNEL_DEV_ITEM{[] { return std::string("Dev"); }, {}};
RadioItem BACKEND_VANTOR_STABLE_ITEM{[] { return std::string("Korvane Vantor (stable)"); }, {}};
RadioItem BACKEND_VANTOR_BETA_ITEM{[] { return std::string("Korvane Vantor (beta)"); }, {}};
RadioItem STARTUP_ENABLE_ITEM{[] { return i18n::t("tray.launch_at_login"); }, {}};
RadioItem STARTUP_DISABLE_ITEM{[] { return i18n::t("tray.dont_launch_at_login"); }, {}};

std::shared_ptr<framework::MenuItem> slot_item(const ItemSlot& slot) {
  const auto* stored = slot.get();
  return stored ? *stored : nullptr;
}

bool fill_slot(ItemSlot& slot, std::shared_ptr<framework::MenuItem> item) {
  // A null item is refused first: storing it would use up the slot's single fill.
  if (!item) return false;
  return slot.set_if_empty(std::make_unique<std::shared_ptr<framework::MenuItem>>(std::move(item)));
}

void set_slot_text(const ItemSlot& slot, const std::string& text) {
  auto item = slot_item(slot);
  if (!item) return;
  try {
    (void)item->set_text(text);
  } catch (...) {
    // A failed change is ignored, whichever way it fails.
  }
}

namespace {

// With the label "Beta", true gives "● Beta" and false gives "○ Beta".
std::string marked(bool chosen, std::string_view label) {
  std::string text(chosen ? RADIO_CHOSEN : RADIO_UNCHOSEN);
  text += label;
  return text;
}

}  // namespace

std::string RadioItem::text(bool chosen) const { return marked(chosen, label()); }

util::Result<framework::MenuEntry> RadioItem::build(std::string id, bool chosen) const {
  std::string item_text = text(chosen);
  if (auto stored = slot_item(slot)) {
    if (auto st = stored->set_text(item_text); !st) return util::fail(std::move(st.error()));
    if (auto st = stored->set_enabled(true); !st) return util::fail(std::move(st.error()));
  }
  return framework::MenuEntry::item(std::move(id), std::move(item_text), true);
}

void RadioItem::refresh(bool chosen) const {
  auto item = slot_item(slot);
  if (!item) return;
  // Taken once and without the marker, so the warning below can name the item.
  std::string plain_label = label();
  util::Status status;
  try {
    status = item->set_text(marked(chosen, plain_label));
  } catch (const std::exception& e) {
    status = util::fail(e.what());
  } catch (...) {
    status = util::fail("unknown exception");
  }
  if (!status) LOG_WARN("Failed to update tray menu item '{}': {}", plain_label, status.error());
}

}  // namespace tray
