// The portal handshake and the life of one screen-sharing session on wl:
// started by the first grab, ended by the person at the computer ("Closed"),
// by the frame reader giving up, or by the idle watch.

#include "wayland/screen_session.h"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/notify.h"
#include "wayland/portal_request.h"
#include "wayland/screen_state.h"
#include "wayland/token_file.h"

namespace vorrelin::wayland {
namespace {

constexpr const char* kNotSharedBody =
    "Ekran nie jest udostępniony, więc osoba pomagająca go nie widzi. Połącz się ponownie i "
    "wybierz „Udostępnij”.";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Device and source types, persist and cursor modes of the portal's API.
constexpr std::uint32_t kKeyboardAndPointer = 3;
constexpr std::uint32_t kKeyboardBit = 1;
constexpr std::uint32_t kPointerBit = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;

// A property of the portal object, when it reads as a D-Bus u.
std::optional<std::uint32_t> readUint32Property(BusConnection& conn, const std::string& interface,
                                                const std::string& name) {
    auto reply = conn.call(kPortalService, kPortalPath, "org.freedesktop.DBus.Properties.Get",
                           {interface, name});
    if (!reply || reply->size() != 1 || reply->front().signature != "v") {
        return std::nullopt;
    }
    return asUint32(&reply->front().members()->front());
}

const BusValue* resultsOf(const PortalResults& results) {
    return results ? &*results : nullptr;
}

}  // namespace

desktop::FrameResult wlCaptureJPEG() {
    return wl.captureJPEG();
}

desktop::FrameResult wlScreen::captureJPEG() {
    std::lock_guard lock(mu);
    lastUse = std::chrono::steady_clock::now();
    if (!running && !starting && !refused) {
        starting = true;
        if (!launch([this] { start(); })) {
            // Nothing started: the next grab tries again.
            starting = false;
        }
    }
    if (frame) {
        return frame;
    }
    return std::unexpected(std::string("waiting for the screen from the portal"));
}

void wlScreen::start() {
    auto opened = open();
    StreamGeometry shared;
    bool keyboardGranted = false;
    bool pointerGranted = false;
    {
        std::lock_guard lock(mu);
        starting = false;
        if (opened) {
            running = true;
            shared = {node, width, height};
            keyboardGranted = keyboard;
            pointerGranted = pointer;
        } else {
            refused = true;
        }
    }
    if (!opened) {
        core::log("wayland: {}", opened.error());
        core::notify("Vorrelin", kNotSharedBody);
        stop();
        return;
    }
    core::log("wayland: screen shared (stream {}, {:.0f}x{:.0f}, keyboard {}, mouse {})",
              shared.node, shared.width, shared.height, keyboardGranted, pointerGranted);
}

std::expected<void, std::string> wlScreen::open() {
    auto opened = BusConnection::openSessionBus();
    if (!opened) {
        return std::unexpected("session bus: " + opened.error());
    }
    const std::shared_ptr<BusConnection> connection = std::move(*opened);
    if (!connection->canPassFileDescriptors()) {
        connection->close();
        return std::unexpected(std::string("session bus without file descriptor passing"));
    }
    {
        std::lock_guard lock(mu);
        conn = connection;
    }
    BusConnection& bus = *connection;

    // portalRequest adds its own, different "handle_token".
    auto created = portalRequest(bus, "org.freedesktop.portal.RemoteDesktop.CreateSession",
                                 {{"session_handle_token", sdbus::Variant(token())}});
    if (!created) {
        return std::unexpected("CreateSession: " + created.error());
    }
    const BusValue* sessionHandle = lookup(resultsOf(*created), "session_handle");
    std::string handle = asString(sessionHandle).value_or("");
    if (handle.empty()) {
        handle = asObjectPath(sessionHandle).value_or("");
    }
    if (handle.empty()) {
        return std::unexpected(std::string("CreateSession: no session handle"));
    }
    {
        std::lock_guard lock(mu);
        session = handle;
    }
    watchClosed(connection, handle);

    // Persistence needs version 2 of the interface; an older portal is not
    // even offered the stored token.
    BusOptions devices{{"types", sdbus::Variant(kKeyboardAndPointer)}};
    auto version = readUint32Property(bus, "org.freedesktop.portal.RemoteDesktop", "version");
    if (version && *version >= 2) {
        devices.insert_or_assign("persist_mode", sdbus::Variant(kPersistUntilRevoked));
        if (std::string stored = readPortalToken(); !stored.empty()) {
            devices.insert_or_assign("restore_token", sdbus::Variant(stored));
        }
    }
    auto selected = portalRequest(bus, "org.freedesktop.portal.RemoteDesktop.SelectDevices",
                                  std::move(devices), {sdbus::ObjectPath(handle)});
    if (!selected) {
        return std::unexpected("SelectDevices: " + selected.error());
    }

    BusOptions sources{{"types", sdbus::Variant(kMonitor)}, {"multiple", sdbus::Variant(false)}};
    auto cursorModes =
        readUint32Property(bus, "org.freedesktop.portal.ScreenCast", "AvailableCursorModes");
    if (cursorModes && (*cursorModes & kCursorEmbedded) != 0) {
        sources.insert_or_assign("cursor_mode", sdbus::Variant(kCursorEmbedded));
    }
    auto chosen = portalRequest(bus, "org.freedesktop.portal.ScreenCast.SelectSources",
                                std::move(sources), {sdbus::ObjectPath(handle)});
    if (!chosen) {
        return std::unexpected("SelectSources: " + chosen.error());
    }

    // The dialog: the person's answer arrives here.
    auto started = portalRequest(bus, "org.freedesktop.portal.RemoteDesktop.Start", {},
                                 {sdbus::ObjectPath(handle), std::string()});
    if (!started) {
        return std::unexpected("Start: " + started.error());
    }
    const BusValue* results = resultsOf(*started);
    if (auto restore = asString(lookup(results, "restore_token")); restore && !restore->empty()) {
        writePortalToken(*restore);
    }
    const std::uint32_t granted = asUint32(lookup(results, "devices")).value_or(0);
    auto geometry = firstStream(lookup(results, "streams"));
    if (!geometry) {
        return std::unexpected(geometry.error());
    }

    auto remote = bus.call(kPortalService, kPortalPath,
                           "org.freedesktop.portal.ScreenCast.OpenPipeWireRemote",
                           {sdbus::ObjectPath(handle), BusOptions{}});
    if (!remote) {
        return std::unexpected("OpenPipeWireRemote: " + remote.error());
    }
    const auto* descriptor =
        remote->size() == 1
            ? std::get_if<std::shared_ptr<const sdbus::UnixFd>>(&remote->front().data)
            : nullptr;
    if (descriptor == nullptr || !*descriptor) {
        return std::unexpected(std::string("OpenPipeWireRemote: reply is not one file descriptor"));
    }
    // From here the descriptor belongs to the frame reader.
    sdbus::UnixFd pipewire(**descriptor);

    {
        std::lock_guard lock(mu);
        node = geometry->node;
        width = geometry->width;
        height = geometry->height;
        keyboard = (granted & kKeyboardBit) != 0;
        pointer = (granted & kPointerBit) != 0;
    }
    const std::uint32_t streamNode = geometry->node;
    if (!launch([this, file = std::move(pipewire), streamNode]() mutable {
            stream(std::move(file), streamNode);
        })) {
        return std::unexpected(std::string("cannot start the frame reader"));
    }
    return {};
}

void wlScreen::watchClosed(const std::shared_ptr<BusConnection>& connection,
                           const std::string& handle) {
    // Rule and queue go with the connection.
    (void)connection->addMatch(fmt::format("type='signal',path='{}',interface='{}',member='Closed'",
                                           handle, kSessionInterface));
    auto queue = std::make_shared<SignalQueue>(4);
    connection->registerQueue(queue);
    (void)launch([this, queue, handle] {
        while (true) {
            auto next = queue->pop();
            auto* signal = std::get_if<BusSignal>(&next);
            if (signal == nullptr) {
                return;  // the connection closed
            }
            if (signal->path != handle || signal->interface != kSessionInterface ||
                signal->member != "Closed") {
                continue;
            }
            core::log("wayland: sharing stopped on this computer");
            {
                std::lock_guard lock(mu);
                refused = true;
            }
            stop();
            return;
        }
    });
}

void wlScreen::idleTick(std::chrono::steady_clock::time_point now,
                        const std::function<std::size_t()>& sessionCount) {
    bool idle = false;
    bool active = false;
    {
        std::lock_guard lock(mu);
        const bool unused =
            lastUse == std::chrono::steady_clock::time_point{} || now - lastUse > kIdleAfter;
        // The registry is asked only when the time test holds, and under mu.
        idle = unused && sessionCount() == 0;
        active = running || conn != nullptr;
        if (idle) {
            refused = false;
        }
    }
    if (idle && active) {
        core::log("wayland: no controller, closing the screen-sharing session");
        stop();
    }
}

void wlIdleWatch(std::function<std::size_t()> sessionCount) {
    auto next = std::chrono::steady_clock::now() + kIdleTick;
    while (true) {
        std::this_thread::sleep_until(next);
        wl.idleTick(std::chrono::steady_clock::now(), sessionCount);
        // A tick that ran long (a slow portal on stop) does not make up for the
        // ticks it missed.
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) {
            next += kIdleTick;
        }
    }
}

std::expected<StreamGeometry, std::string> firstStream(const BusValue* streams) {
    const auto* list =
        streams != nullptr && streams->signature.starts_with("a(") ? streams->members() : nullptr;
    const auto* first = list != nullptr && !list->empty() ? list->front().members() : nullptr;
    if (first == nullptr || first->size() < 2) {
        return std::unexpected(std::string("Start: no screen stream"));
    }
    auto node = asUint32(&(*first)[0]);
    if (!node) {
        return std::unexpected(std::string("Start: bad stream"));
    }
    StreamGeometry geometry{.node = *node};
    const BusValue* size = lookup(&(*first)[1], "size");
    const auto* pair =
        size != nullptr && size->signature.starts_with("(") ? size->members() : nullptr;
    if (pair != nullptr && pair->size() == 2) {
        geometry.width = asInt32(&(*pair)[0]).value_or(0);
        geometry.height = asInt32(&(*pair)[1]).value_or(0);
    }
    return geometry;
}

}  // namespace vorrelin::wayland
