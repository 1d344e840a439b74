// A minimal StatusNotifier watcher and host for the GUI smoke test: owns
// org.kde.StatusNotifierWatcher on the session bus, accepts item registrations and
// reports, one line each on standard output:
//
//   registered SERVICE PATH        an item registered (SERVICE is the sender's bus name)
//   icon NAME                      the item's IconName
//   theme PATH                     the item's IconThemePath
//   clicked LABEL                  the menu item LABEL was clicked through the item's menu
//   gone SERVICE                   the item's owner left the bus
//
//   sni_watcher [--click LABEL]    with --click, clicks the first menu item whose label is
//                                  LABEL (com.canonical.dbusmenu Event "clicked") once
//                                  per registration
//
// Ends on SIGTERM or SIGINT, or with status 1 when the name cannot be owned.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// Bounds each blocking call to the item. These calls run on the main loop's thread, so while one
// waits no signal, registration or vanished name is handled.
constexpr int CALL_TIMEOUT_MS = 5000;

// main parses this and on_bus registers interfaces[0], so the watcher interface must stay the
// first one. GDBus checks incoming calls against it: a method or signature not declared here is
// refused before on_method runs.
constexpr const char* INTROSPECTION = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GMainLoop* loop = nullptr;
GDBusNodeInfo* node_info = nullptr;
bool name_lost = false;
std::optional<std::string> click_label;
// The one item we follow: "service path" as the watcher lists it.
std::string registered_item;

// Flushes after each line because standard output is fully buffered when it is a pipe: a test
// reading along would see nothing until the buffer fills or the program ends.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Fetches one property of the item. A failed call gives the text "<error: ...>" in place of the
// value, so the failure shows in the printed line; a value that is neither a string nor an object
// path gives an empty string.
std::string string_property(GDBusConnection* bus, const std::string& service, const std::string& path,
                            const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", ITEM_INTERFACE, name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                nullptr, &error);
  if (!reply) {
    std::string out = std::string("<error: ") + (error ? error->message : "unknown") + ">";
    g_clear_error(&error);
    return out;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out;
  // IconName is a string but Menu is an object path, and g_variant_get_string accepts both. The
  // text belongs to `inner`, so it is copied into `out` before the references are dropped.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// The id of the first item (depth first) whose label is `label`, or -1. The layout is
// (ia{sv}av): id, properties, children.
int find_item(GVariant* node, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand over new references, released at the end. The "&s" below only borrows the
  // label from `props`, so `text` must not be used after that release.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && text && label == text) found = id;
  // Stops at the first match. With an unlabelled root 0 and children 1 "Open" and 2 "Quit", a
  // search for "Quit" gets -1 from child 1, then 2 from child 2, and returns 2.
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_item(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

void click(GDBusConnection* bus, const std::string& service, const std::string& menu_path, const std::string& label) {
  GError* error = nullptr;
  // Asks for the whole tree: parent 0 is the root, depth -1 sets no limit and the empty list asks
  // for all properties. A reply of another type comes back as an error, so child 1 below is sure
  // to be the root node.
  GVariant* layout = g_dbus_connection_call_sync(
      bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (!layout) {
    say(std::string("menu error: ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  GVariant* root = g_variant_get_child_value(layout, 1);
  int id = find_item(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (id < 0) {
    say("menu error: no item labelled " + label);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), guint32(0)), nullptr, G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    say(std::string("menu error: ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  g_variant_unref(reply);
  // Reached only once the item has answered the Event call, so the line means that the click was
  // delivered, not merely sent.
  say("clicked " + label);
}

// GDBus also calls this when the watched name has no owner to begin with, so a registration under
// a name nobody holds prints "registered" and then "gone".
void on_item_vanished(GDBusConnection*, const gchar* name, gpointer) {
  say(std::string("gone ") + name);
  registered_item.clear();
}

// Carries a registration from on_method, which allocates it, to inspect_item, which deletes it
// even when there is no bus connection.
struct Registration {
  std::string service;
  std::string path;
};

// Reads the new item's properties (and clicks) once the registration call has been
// answered: the item answers our calls only after its own call has returned.
gboolean inspect_item(gpointer data) {
  auto* r = static_cast<Registration*>(data);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    say("icon " + string_property(bus, r->service, r->path, "IconName"));
    say("theme " + string_property(bus, r->service, r->path, "IconThemePath"));
    if (click_label) {
      std::string menu = string_property(bus, r->service, r->path, "Menu");
      click(bus, r->service, menu, *click_label);
    }
    g_object_unref(bus);
  }
  delete r;
  return G_SOURCE_REMOVE;
}

// Each branch must answer the invocation exactly once: answering gives up the handler's reference,
// and a branch without an answer would leave the caller waiting for its timeout.
void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // The argument is either an object path on the sender or a bus name.
    std::string service = arg[0] == '/' ? sender : arg;
    // With sender ":1.42", the argument "/tray/one" gives service ":1.42" and path "/tray/one";
    // the argument "org.example.App" is itself the service and gets the default path.
    std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    registered_item = service + path;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", registered_item.c_str()), nullptr);
    say("registered " + service + " " + path);
    g_bus_watch_name_on_connection(bus, service.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_item_vanished,
                                   nullptr, nullptr);
    g_idle_add(inspect_item, new Registration{service, path});
    return;
  }
  if (std::strcmp(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                          gpointer) {
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    const gchar* items[] = {registered_item.c_str(), nullptr};
    // The explicit length matters: with nothing registered `items` holds an empty string, and a
    // length of 0 keeps it out of the list.
    return g_variant_new_strv(items, registered_item.empty() ? 0 : 1);
  }
  // True from the start, whether or not a host has registered, so an item that looks for a host
  // first finds one.
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable VTABLE = {on_method, on_get_property, nullptr, {}};

// Runs once the connection is there but before the name is requested, so whoever sees the name can
// already call the object.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(bus, WATCHER_PATH, node_info->interfaces[0], &VTABLE, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "sni_watcher: cannot register the watcher object: %s\n", error ? error->message : "unknown");
    g_clear_error(&error);
    g_main_loop_quit(loop);
  }
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) { say("watching"); }

// With DO_NOT_QUEUE this comes at once when another process owns the name, and also when no
// session bus can be reached. main turns the flag into exit status 1.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  name_lost = true;
  std::fprintf(stderr, "sni_watcher: cannot own %s\n", name);
  g_main_loop_quit(loop);
}

gboolean on_signal(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--click") == 0 && i + 1 < argc) click_label = argv[++i];
    else {
      std::fprintf(stderr, "usage: sni_watcher [--click LABEL]\n");
      return 2;
    }
  }
  node_info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                               on_name_acquired, on_name_lost, nullptr, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node_info);
  g_main_loop_unref(loop);
  return name_lost ? 1 : 0;
}
