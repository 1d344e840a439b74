// The tray menu's changing lines: process-wide slots that the menu build fills once and
// that the backend manager, the operation sequences and the tray actions re-label later,
// from any thread. While a slot is empty (no tray, or the build failed) a re-label does
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/ui_backend.h"
#include "runtime/runtime.h"
#include "util/error.h"

namespace tray {

using ItemSlot = runtime::OnceSlot<std::shared_ptr<framework::MenuItem>>;

// The status line (id "status").
extern ItemSlot STATUS_ITEM;
// The installed core-tool version line (id "version").
extern ItemSlot VERSION_ITEM;
// The installed backend version line (id "vantor_version").
extern ItemSlot VANTOR_VERSION_ITEM;

// The stored item of a slot, or null while the slot is empty.
std::shared_ptr<framework::MenuItem> slot_item(const ItemSlot& slot);

// Fills the slot when it is still empty; false when it was filled already.
bool fill_slot(ItemSlot& slot, std::shared_ptr<framework::MenuItem> item);

// Sets the text of the slot's item; nothing happens while the slot is empty, and a failed
// change is ignored without a log line.
void set_slot_text(const ItemSlot& slot, const std::string& text);

// The radio markers: before the chosen member of a group, and before every other member.
inline constexpr std::string_view RADIO_CHOSEN = "● ";    // U+25CF and a space
inline constexpr std::string_view RADIO_UNCHOSEN = "○ ";  // U+25CB and a space

// One radio choice of a submenu: its label (computed afresh at every build and refresh)
// and a set-once slot for its menu item. Radio items are plain menu items whose text is
// the marker ("● " chosen, "○ " otherwise) followed by the label.
struct RadioItem {
  std::function<std::string()> label;
  ItemSlot slot;

  // The marker followed by the label.
  std::string text(bool chosen) const;

  // The item's entry for a menu tree: enabled, with the id and text(chosen). The menu
  // is built as a whole afterwards and its item goes into the slot then (fill_slot).
  // When the slot holds an item already (a second build), that item is re-labelled and
  // enabled again first; a failure of either change is returned.
  util::Result<framework::MenuEntry> build(std::string id, bool chosen) const;

  // Re-labels the stored item; nothing while the slot is empty. A refused text (or a
  // change that throws) is logged as WARN "Failed to update tray menu item '{label}':
  // {error}" and otherwise ignored. Never fails, any thread.
  void refresh(bool chosen) const;
};

extern RadioItem CHANNEL_STABLE_ITEM;
extern RadioItem CHANNEL_BETA_ITEM;
extern RadioItem CHANNEL_DEV_ITEM;
extern RadioItem BACKEND_VANTOR_STABLE_ITEM;
extern RadioItem BACKEND_VANTOR_BETA_ITEM;
extern RadioItem STARTUP_ENABLE_ITEM;
extern RadioItem STARTUP_DISABLE_ITEM;

}  // namespace tray
