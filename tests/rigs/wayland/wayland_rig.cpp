/*
 * Builds an isolated desktop session for tests and tears it down again. start constructs the rig
 * and runs bringUp, which points the XDG and session-bus variables into a temporary directory,
 * starts a private dbus-daemon, optionally PipeWire, WirePlumber and a video test node, and then
 * the fake portal plus a D-Bus proxy that steers it. Each process goes into processes_ as soon as
 * it exists, so transcript shows its output and the destructor stops it even when a later step
 * fails. Test helpers then configure the fake and read back its logged calls through methods on
 * the kControl interface.
 */
#include "rigs/wayland/wayland_rig.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;

// Bounds each single wait for a line, an exit, a socket or a node; a step that waits several times
// can take longer in total.
constexpr auto kStartWait = 10s;
constexpr const char* kControl = "org.vorrelin.FakePortal";

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// The policy allows any destination, eavesdropping and owning any name, so the fake portal can
// take the portal's well-known name.
std::string busConfig(const std::filesystem::path& socket) {
    // No <servicedir>: nothing is ever activated, so only our fake answers
    // for the portal.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

template <typename Predicate>
bool waitUntil(std::chrono::milliseconds timeout, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Runs a short-lived program to its end; its standard output.
std::expected<std::string, std::string> runToEnd(std::vector<std::string> argv) {
    auto child = ChildProcess::start({.argv = argv});
    if (!child) {
        return std::unexpected(child.error());
    }
    std::string out;
    // Collects lines until nextStdoutLine gives nothing, each with its line feed put back, then
    // requires exit status 0; a failure carries the program's transcript.
    while (auto line = (*child)->nextStdoutLine(kStartWait)) {
        out += *line;
        out += '\n';
    }
    auto status = (*child)->waitExit(kStartWait);
    if (status != 0) {
        return std::unexpected(argv[0] + " failed:\n" + (*child)->transcript());
    }
    return out;
}

}  // namespace

std::expected<std::unique_ptr<WaylandRig>, std::string> WaylandRig::start(
    WaylandRigOptions options) {
    // Key's type is private and its constructor explicit, so only WaylandRig's members can build
    // one; on failure rig is destroyed here, which stops what had started and restores the
    // environment.
    auto rig = std::make_unique<WaylandRig>(Key{});
    if (auto up = rig->bringUp(options); !up) {
        return std::unexpected(up.error() + "\n" + rig->transcript());
    }
    return rig;
}

std::expected<void, std::string> WaylandRig::bringUp(const WaylandRigOptions& options) {
    runtime_ = dir_ / "run";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const std::map<std::string, std::string> env{
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_STATE_HOME", (dir_ / "state").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
    };
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        // Records the previous value, or nullopt when unset, so the destructor can restore or
        // unset it.
        savedEnv_.emplace_back(name,
                               old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    writeFile(dir_ / "bus.conf", busConfig(runtime_ / "bus"));
    auto bus = ChildProcess::start(
        {.argv = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                  "--print-address=1"}});
    if (!bus) {
        return std::unexpected("dbus-daemon: " + bus.error());
    }
    auto address = (*bus)->nextStdoutLine(kStartWait);
    // Stored before the address check so a daemon that printed nothing is still stopped and
    // appears in the transcript.
    processes_.emplace_back("dbus-daemon", std::move(*bus));
    if (!address) {
        return std::unexpected(std::string("dbus-daemon printed no address"));
    }
    busAddress_ = *address;

    if (options.pipewire) {
        if (auto up = startPipeWire(); !up) {
            return up;
        }
    }
    return startPortal();
}

std::expected<void, std::string> WaylandRig::startPipeWire() {
    // Without WirePlumber nothing links a stream to the source; its device
    // monitors are switched off before its own scripts enable them (90-…).
    writeFile(dir_ / "config/wireplumber/main.lua.d/60-vorrelin-test.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
              "libcamera_monitor.enabled = false\n");
    writeFile(dir_ / "config/wireplumber/bluetooth.lua.d/60-vorrelin-test.lua",
              "bluez_monitor.enabled = false\n");

    auto pipewire = ChildProcess::start({.argv = {"pipewire"}});
    if (!pipewire) {
        return std::unexpected("pipewire: " + pipewire.error());
    }
    processes_.emplace_back("pipewire", std::move(*pipewire));
    // WirePlumber and pw-cli need PipeWire's socket in the runtime directory, so they wait for it.
    if (!waitUntil(kStartWait, [&] { return std::filesystem::exists(runtime_ / "pipewire-0"); })) {
        return std::unexpected(std::string("pipewire did not make its socket"));
    }
    auto wireplumber = ChildProcess::start({.argv = {"wireplumber"}});
    if (!wireplumber) {
        return std::unexpected("wireplumber: " + wireplumber.error());
    }
    processes_.emplace_back("wireplumber", std::move(*wireplumber));

    // PipeWire's own test source stamps its buffers, which videorate needs.
    auto created =
        runToEnd({"pw-cli", "create-node", "spa-node-factory",
                  "{ factory.name=videotestsrc library.name=videotestsrc/libspa-videotestsrc "
                  "node.name=test-screen media.class=Video/Source object.linger=true }"});
    if (!created) {
        return std::unexpected(created.error());
    }
    bool found = waitUntil(kStartWait, [&] {
        auto dump = runToEnd({"pw-dump"});
        if (!dump) {
            return false;
        }
        // Parsing without exceptions gives a discarded value on bad or partial output, which fails
        // is_array and leads to another poll.
        auto objects = nlohmann::json::parse(*dump, nullptr, false);
        if (!objects.is_array()) {
            return false;
        }
        for (const auto& object : objects) {
            if (object.value("type", "") == "PipeWire:Interface:Node" &&
                object["info"]["props"].value("node.name", "") == "test-screen") {
                // This id is what videoNode() reports and configurePortal passes as "node".
                node_ = object["id"].get<std::uint32_t>();
                return true;
            }
        }
        return false;
    });
    if (!found) {
        return std::unexpected(std::string("the test source node did not appear in pw-dump"));
    }
    return {};
}

std::expected<void, std::string> WaylandRig::startPortal() {
    auto portal = ChildProcess::start({.argv = {"/usr/bin/python3", VORRELIN_FAKE_PORTAL}});
    if (!portal) {
        return std::unexpected("fake portal: " + portal.error());
    }
    auto ready = (*portal)->nextStdoutLine(kStartWait);
    processes_.emplace_back("fake portal", std::move(*portal));
    // A missing line compares unequal to "ready" as well and gives the same error.
    if (ready != "ready") {
        return std::unexpected(std::string("the fake portal did not come up"));
    }
    try {
        // The session bus is found through DBUS_SESSION_BUS_ADDRESS, which bringUp pointed at the
        // private bus.
        controlBus_ = sdbus::createSessionBusConnection();
        controlProxy_ = sdbus::createProxy(*controlBus_, "org.freedesktop.portal.Desktop",
                                           "/org/freedesktop/portal/desktop");
    } catch (const sdbus::Error& error) {
        return std::unexpected(std::string("control connection: ") + error.what());
    }
    // An empty scenario becomes {"node": node_}; node_ is still 0 when PipeWire was not started.
    configurePortal(nlohmann::json::object());
    return {};
}

WaylandRig::~WaylandRig() {
    // The proxy goes before the connection it was made on, and both go while the bus process is
    // still running.
    controlProxy_.reset();
    controlBus_.reset();
    // Popping from the back stops processes in reverse order of start: the portal first, the bus
    // last.
    while (!processes_.empty()) {
        processes_.pop_back();
    }
    for (const auto& [name, value] : savedEnv_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

sdbus::IProxy& WaylandRig::control() {
    return *controlProxy_;
}

void WaylandRig::configurePortal(nlohmann::json scenario) {
    // Fills node only when absent, so a test can set its own; the scenario is sent as one JSON
    // string.
    if (!scenario.contains("node")) {
        scenario["node"] = node_;
    }
    control().callMethod("Configure").onInterface(kControl).withArguments(scenario.dump());
}

nlohmann::json WaylandRig::portalCalls() {
    std::string calls;
    control().callMethod("Calls").onInterface(kControl).storeResultsTo(calls);
    // Throws if the reply is not valid JSON.
    return nlohmann::json::parse(calls);
}

void WaylandRig::resetPortalCalls() {
    control().callMethod("Reset").onInterface(kControl);
}

std::vector<nlohmann::json> WaylandRig::callsOf(const std::string& member) {
    std::vector<nlohmann::json> found;
    for (auto& call : portalCalls()) {
        if (call["member"] == member) {
            found.push_back(call);
        }
    }
    return found;
}

bool WaylandRig::waitForCalls(const std::string& member, std::size_t count,
                              std::chrono::milliseconds timeout) {
    // Each poll fetches the whole call list again over D-Bus.
    return waitUntil(timeout, [&] { return callsOf(member).size() >= count; });
}

void WaylandRig::emitSignal(const std::string& path, const std::string& interface,
                            const std::string& member, bool broadcast) {
    control()
        .callMethod("EmitSignal")
        .onInterface(kControl)
        .withArguments(path, interface, member, broadcast);
}

std::string WaylandRig::transcript() const {
    std::string text;
    for (const auto& [name, process] : processes_) {
        // In start order, each part headed by its name.
        text += "== " + name + "\n" + process->transcript();
    }
    return text;
}

}  // namespace vorrelin::testing
