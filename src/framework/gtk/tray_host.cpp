/*
 * Looks for something that can show a tray icon: first the watcher's name on the session bus, then
 * the tray selection of the X display. Nothing is cached or subscribed to, so the waiting loop
 * asks again on each round and notices a host that appears in between. A probe that fails counts
 * as no host and is repeated in the next round.
 */
#include "framework/gtk/tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include "framework/gtk/module_log.h"
#include "framework/gtk/x11.h"

namespace korvane_gtk {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{100};
constexpr int DBUS_CALL_TIMEOUT_MS = 1000;

bool sni_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log_at(logging::Level::Debug, "No session bus for the tray host check: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", SNI_WATCHER_NAME), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, DBUS_CALL_TIMEOUT_MS, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    log_at(logging::Level::Debug, "NameHasOwner({}) failed: {}", SNI_WATCHER_NAME, error ? error->message : "unknown");
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::string find_tray_host() {
  if (sni_watcher_present()) return "StatusNotifierWatcher";
  if (x11::xembed_tray_present()) return "XEmbed system tray";
  return {};
}

util::Status wait_for_tray_host(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The check comes before the clock, so a zero wait still gives one check.
  for (;;) {
    std::string host = find_tray_host();
    if (!host.empty()) {
      log_at(logging::Level::Debug, "System tray host: {}", host);
      return {};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The sleep is cut to the time left: with 30 ms to go it sleeps 30 ms, not 100, and a last
    // check follows.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(POLL_INTERVAL, deadline - now));
  }
  return util::fail("no system tray host on this desktop");
}

}  // namespace korvane_gtk
