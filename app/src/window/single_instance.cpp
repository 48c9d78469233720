/*
 * Implements the two single-instance checks: a session-bus query for the process owning a name,
 * and LocalGuard, an abstract Unix socket named from the user id and the home folder. claim tries
 * to listen on that name. Success makes this process the holder; "address in use" makes it connect
 * to the holder instead. That connection alone fires the holder's incoming handler, which runs the
 * on_second_start action when the peer is the same user.
 */
#include "window/single_instance.hpp"

#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "home/home.hpp"

namespace bc {

namespace {

// An abstract socket: it goes away with its process, so a crash leaves nothing stale.
// One per user and home folder, as each home has a server of its own.
GSocketAddress* guard_address() {
    // FNV-1a over the home path's bytes gives a fixed 16-hex-digit tag, so the name is the same
    // for every build; for uid 1000 it reads brindlecast-app-1000- followed by that tag.
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same name in every build
    for (unsigned char c : home_dir().string()) hash = (hash ^ c) * 1099511628211ull;
    const std::string name = fmt::format("brindlecast-app-{}-{:016x}", ::getuid(), hash);
    return g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

// The peer's process when it runs as this user.
std::optional<std::int64_t> own_peer(GSocket* socket) {
    // Yields the pid only when the peer has this user's uid and a positive pid; missing
    // credentials, another uid or a non-positive pid all give nullopt.
    GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
    if (!credentials) return std::nullopt;
    std::optional<std::int64_t> pid;
    if (g_credentials_get_unix_user(credentials, nullptr) == ::getuid())
        if (pid_t p = g_credentials_get_unix_pid(credentials, nullptr); p > 0) pid = p;
    g_object_unref(credentials);
    return pid;
}

GSocketConnection* connect_to_holder() {
    GSocketAddress* address = guard_address();
    GSocketClient* client = g_socket_client_new();
    // Blocking connect with no cancellable; on failure the error is dropped and null is returned.
    GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    g_object_unref(client);
    g_object_unref(address);
    return connection;
}

}  // namespace

bool session_bus_available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    g_object_unref(bus);
    return true;
}

std::optional<std::int64_t> bus_name_owner_process(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    // Asks the bus daemon for the pid behind the name, waiting at most 2000 ms; any error yields
    // no reply.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::nullopt;  // nobody owns the name
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    // A zero pid is treated as unknown.
    if (pid == 0) return std::nullopt;
    return pid;
}

// incoming gets this object as user data, so the guard must never move; it has no copy or move and
// lives only behind claim's unique_ptr.
LocalGuard::LocalGuard(GSocketService* service) : service_(service) {
    g_signal_connect(service_, "incoming", G_CALLBACK(incoming), this);
    g_socket_service_start(service_);
}

// Stopping and closing before the last unref releases the abstract name as the guard ends.
LocalGuard::~LocalGuard() {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
}

// Nothing is read or written: the connection itself is the request to come forward.
gboolean LocalGuard::incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    auto* guard = static_cast<LocalGuard*>(self);
    if (own_peer(g_socket_connection_get_socket(connection)) && guard->on_second_start_) guard->on_second_start_();
    return TRUE;
}

Result<std::unique_ptr<LocalGuard>> LocalGuard::claim() {
    GSocketAddress* address = guard_address();
    GSocketService* service = g_socket_service_new();
    GError* error = nullptr;
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (listening) return std::unique_ptr<LocalGuard>(new LocalGuard(service));
    g_object_unref(service);
    // Only an address already in use leads to contacting the holder; any other listen error is
    // returned as it is.
    const bool in_use = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
    std::string why = error->message;
    g_error_free(error);
    if (!in_use) return fail(why);
    // The connection itself asks the first window to come forward.
    GSocketConnection* connection = connect_to_holder();
    if (!connection) return fail("another brindlecast App holds the window but does not answer");
    const bool ours = own_peer(g_socket_connection_get_socket(connection)).has_value();
    g_object_unref(connection);
    // A holder running as another user is not handed over to, just as its own incoming handler
    // would ignore this process.
    if (!ours) return fail("another user's program holds the brindlecast App's local socket");
    return std::unique_ptr<LocalGuard>();
}

// Connecting fires the holder's incoming handler, so this query also brings its window forward.
std::optional<std::int64_t> LocalGuard::holder_process() {
    GSocketConnection* connection = connect_to_holder();
    if (!connection) return std::nullopt;
    auto pid = own_peer(g_socket_connection_get_socket(connection));
    g_object_unref(connection);
    return pid;
}

}  // namespace bc
