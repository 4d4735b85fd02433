#pragma once
// A private Wayland-side desktop for tests: temporary XDG directories, a
// session bus of our own (no service directories, so no real portal can be
// activated), PipeWire with WirePlumber (its device monitors off) and a video
// test source node, and the fake portal (fake_portal.py) answering on the
// bus. The test process's DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR point
// at it while it lives.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rigs/process.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace vorrelin::testing {

struct WaylandRigOptions {
    // false: only the bus and the fake portal (no PipeWire, no node).
    bool pipewire = true;
};

class WaylandRig {
    struct Key {
        explicit Key() = default;
    };

  public:
    explicit WaylandRig(Key) {}  // through start() only
    // Brings everything up; the error says which part did not come up, with
    // its output.
    static std::expected<std::unique_ptr<WaylandRig>, std::string> start(
        WaylandRigOptions options = {});

    WaylandRig(const WaylandRig&) = delete;
    WaylandRig& operator=(const WaylandRig&) = delete;
    // Stops every process it started (by their ids) and restores the
    // environment.
    ~WaylandRig();

    // The PipeWire node of the video test source.
    std::uint32_t videoNode() const { return node_; }
    const std::filesystem::path& runtimeDir() const { return runtime_; }

    // How the fake portal answers from now on (keys as in fake_portal.py;
    // "node" defaults to videoNode()).
    void configurePortal(nlohmann::json scenario);
    // Every call the fake portal received since the last reset, in order:
    // {"interface", "member", "path", "signature", "no_reply", "args"}.
    nlohmann::json portalCalls();
    void resetPortalCalls();
    // The calls whose member is member.
    std::vector<nlohmann::json> callsOf(const std::string& member);
    // Waits until at least count calls of member have arrived.
    bool waitForCalls(const std::string& member, std::size_t count,
                      std::chrono::milliseconds timeout);
    // Makes the fake portal send a signal with no body, addressed to its last
    // CreateSession caller unless broadcast.
    void emitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, bool broadcast = false);

    // Everything the rig's processes wrote, for failure messages.
    std::string transcript() const;

  private:
    std::expected<void, std::string> bringUp(const WaylandRigOptions& options);
    std::expected<void, std::string> startPipeWire();
    std::expected<void, std::string> startPortal();
    sdbus::IProxy& control();

    TempDir dir_;
    std::filesystem::path runtime_;
    std::string busAddress_;
    std::uint32_t node_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
    // Stopped in reverse order of starting.
    std::vector<std::pair<std::string, std::unique_ptr<ChildProcess>>> processes_;
    std::unique_ptr<sdbus::IConnection> controlBus_;
    std::unique_ptr<sdbus::IProxy> controlProxy_;
};

}  // namespace vorrelin::testing
