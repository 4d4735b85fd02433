// The Wayland back end on the whole rig: a private bus with the fake portal,
// real PipeWire with its video test source, real gst-launch-1.0. Log lines are
// read from the real stderr, notifications through a recording notify-send,
// portal calls from the fake portal's log.

#include "wayland/screen_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rigs/process.h"
#include "rigs/rtc/output_capture.h"
#include "rigs/wayland/wayland_rig.h"
#include "wayland/input.h"
#include "wayland/screen_state.h"
#include "wayland/token_file.h"

namespace vorrelin::wayland {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FdCapture;
using testing::NotifyRecorder;
using testing::TempDir;
using testing::WaylandRig;

// Longer than elsewhere, as real PipeWire and gst-launch-1.0 take part.
constexpr auto kWait = 20s;
// The notification expected once start-up fails, in the form NotifyRecorder records it.
const std::string kNotShared = NotifyRecorder::record(
    "Vorrelin",
    "Ekran nie jest udostępniony, więc osoba pomagająca go nie widzi. Połącz się ponownie i "
    "wybierz „Udostępnij”.");

// Polls every 10 ms and returns false only after a check made past the deadline.
bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Width and height from a baseline JPEG's SOF0 segment.
std::optional<std::pair<int, int>> jpegSize(const std::vector<std::uint8_t>& jpeg) {
    // A JPEG begins with the marker bytes 0xff 0xd8.
    if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) {
        return std::nullopt;
    }
    // Walks the segments: each starts with 0xff and a marker byte, then a big-endian length that
    // counts itself but not the marker, so the next starts 2 + length further; an APP0 of length
    // 16 at offset 2 moves on to 20. The bound keeps bytes up to at + 8 inside the buffer.
    for (std::size_t at = 2; at + 9 < jpeg.size();) {
        if (jpeg[at] != 0xff) {
            return std::nullopt;
        }
        const int marker = jpeg[at + 1];
        const std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
        if (marker == 0xc0) {
            // In SOF0, after the length and a precision byte, come height at at+5 and width at
            // at+7; the pair is returned width first, so width bytes 0x01 0x40 give 320.
            return std::pair{(jpeg[at + 7] << 8) | jpeg[at + 8],
                             (jpeg[at + 5] << 8) | jpeg[at + 6]};
        }
        at += 2 + length;
    }
    // No SOF0 before the data runs short, for example in a progressive image, gives nullopt.
    return std::nullopt;
}

// A value as the fake portal writes it: its D-Bus signature and the value in a two-element array.
json typed(const char* signature, json value) {
    return json::array({signature, std::move(value)});
}

// A Start answer with the given results.
json startAnswer(json results) {
    // Response body with code 0 and the given dictionary.
    return {{"responses",
             {{{"body", json::array({typed("u", 0), typed("a{sv}", std::move(results))})}}}}};
}

// One rig per suite with real PipeWire; each test resets the portal's behaviour and call log and
// gives wl a per-test token path, and the destructor brings wl back to idle.
class ScreenSession : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto started = WaylandRig::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        rig = std::move(*started);
    }
    static void TearDownTestSuite() { rig.reset(); }

    ScreenSession() {
        rig->configurePortal(json::object());
        rig->resetPortalCalls();
        setPortalTokenPath(tokenPath);
    }
    ~ScreenSession() override {
        // A start-up still under way would set up a session after the stop.
        EXPECT_TRUE(waitUntil(kWait, [] {
            // starting is read under wl.mu like every other wl field here.
            std::lock_guard lock(wl.mu);
            return !wl.starting;
        }));
        wl.stop();
        // A test that left a reader waiting on the token FIFO lets it go.
        int fifo = ::open(tokenPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking write-only open of a FIFO fails when no reader waits, so a descriptor
        // here means a stuck reader, which gets end-of-file when it is closed; on a regular file
        // the open and close change nothing.
        if (fifo >= 0) {
            ::close(fifo);
        }
        // Fields are reset only once every task has ended, so none writes to wl afterwards.
        EXPECT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }))
            << "tasks of the screen-sharing session outlived the test";
        std::lock_guard lock(wl.mu);
        // Every field a session sets goes back to its idle value for the next test.
        wl.starting = wl.running = wl.refused = false;
        wl.node = 0;
        wl.width = wl.height = 0;
        wl.keyboard = wl.pointer = false;
        wl.lastUse = wl.frameAt = {};
        // An empty path turns token reading and writing off, as the test without a token path
        // shows.
        setPortalTokenPath("");
    }

    // Starts a session the way the first grab does; the log line that start
    // writes when it is done.
    std::string startSession() {
        // The first grab only starts the session and fails with the waiting message.
        auto first = wlCaptureJPEG();
        EXPECT_FALSE(first.has_value());
        if (!first) {
            EXPECT_EQ(first.error(), "waiting for the screen from the portal");
        }
        std::string logged = "<no log line>";
        // Takes the first captured line holding " wayland: " and drops the time stamp before it;
        // with none within kWait, "<no log line>" stays, so the comparison fails with a readable
        // value.
        waitUntil(kWait, [&] {
            for (const auto& line : log.lines()) {
                if (auto at = line.find(" wayland: "); at != std::string::npos) {
                    logged = line.substr(at + 1);
                    return true;
                }
            }
            return false;
        });
        return logged;
    }

    // The line start writes when the portal shares the default test stream.
    static std::string sharedLine(std::string size = "640x480",
                                  std::string devices = "true, mouse true") {
        // The stream number is the rig's video node, filled in at run time.
        return "wayland: screen shared (stream " + std::to_string(rig->videoNode()) + ", " + size +
               ", keyboard " + devices + ")";
    }

    std::string sessionHandle() {
        std::lock_guard lock(wl.mu);
        return wl.session;
    }

    // Binary mode writes the text unchanged, trailing newline included.
    void writeToken(const std::string& content) {
        std::ofstream(tokenPath, std::ios::binary) << content;
    }

    static inline std::unique_ptr<WaylandRig> rig;
    NotifyRecorder notifications;
    TempDir dir;
    // Declared after dir, which is therefore built first and can be used here.
    std::string tokenPath = (dir / "portal-token").string();
    FdCapture log{STDERR_FILENO};
};

TEST_F(ScreenSession, SharesTheScreenAndSendsInputThroughThePortal) {
    // The trailing newline is stripped: SelectDevices below gets "stored-token".
    writeToken("stored-token\n");
    auto first = wlCaptureJPEG();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "waiting for the screen from the portal");
    // A second grab while starting also fails, and starts no second task.
    EXPECT_FALSE(wlCaptureJPEG().has_value()) << "no frame while starting";

    ASSERT_TRUE(log.waitForEndingWith(sharedLine(), 1, kWait)) << rig->transcript();
    EXPECT_EQ(rig->callsOf("CreateSession").size(), 1u) << "one start-up task";

    // Frames of the test source arrive as JPEG and are handed out shared.
    std::optional<desktop::FrameResult> grabbed;
    ASSERT_TRUE(waitUntil(kWait, [&] {
        grabbed = wlCaptureJPEG();
        return grabbed->has_value();
    })) << rig->transcript();
    // The test source's frames are 320x240, though the portal reports 640x480 in the log line.
    EXPECT_EQ(jpegSize(***grabbed), (std::pair{320, 240}));
    bool sameBuffer = false;
    // A new frame may replace the stored one between two grabs, so up to 20 pairs are tried; equal
    // pointers show both grabs got the stored buffer.
    for (int tries = 0; tries < 20 && !sameBuffer; ++tries) {
        auto a = wlCaptureJPEG();
        auto b = wlCaptureJPEG();
        sameBuffer = a && b && a->get() == b->get();
    }
    EXPECT_TRUE(sameBuffer) << "the stored frame itself, not a copy";

    // The handshake as the portal saw it.
    const std::string handle = sessionHandle();
    auto create = rig->callsOf("CreateSession");
    EXPECT_EQ(create[0]["signature"], "a{sv}");
    const json& createOptions = create[0]["args"][0][1];
    EXPECT_EQ(createOptions["session_handle_token"][0], "s");
    EXPECT_EQ(createOptions["handle_token"][0], "s");
    // The two tokens differ, and the session handle the portal returned ends with the session
    // token.
    EXPECT_NE(createOptions["session_handle_token"], createOptions["handle_token"]);
    EXPECT_TRUE(handle.ends_with(createOptions["session_handle_token"][1].get<std::string>()));

    auto devices = rig->callsOf("SelectDevices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["signature"], "oa{sv}");
    EXPECT_EQ(devices[0]["args"][0], typed("o", handle));
    // handle_token is dropped as it changes per call; the rest is fixed: types 3 asks for keyboard
    // and pointer, persist_mode 2 keeps permission until revoked, and the stored token is sent.
    json deviceOptions = devices[0]["args"][1][1];
    deviceOptions.erase("handle_token");
    EXPECT_EQ(deviceOptions, json({{"types", typed("u", 3)},
                                   {"persist_mode", typed("u", 2)},
                                   {"restore_token", typed("s", "stored-token")}}));

    auto sources = rig->callsOf("SelectSources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["interface"], "org.freedesktop.portal.ScreenCast");
    EXPECT_EQ(sources[0]["signature"], "oa{sv}");
    // types 1 asks for a monitor, multiple false for one only, cursor_mode 2 for the cursor drawn
    // into the frames.
    json sourceOptions = sources[0]["args"][1][1];
    sourceOptions.erase("handle_token");
    EXPECT_EQ(sourceOptions, json({{"types", typed("u", 1)},
                                   {"multiple", typed("b", false)},
                                   {"cursor_mode", typed("u", 2)}}));

    auto start = rig->callsOf("Start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["signature"], "osa{sv}");
    // Start gets an empty parent window.
    EXPECT_EQ(start[0]["args"][1], typed("s", ""));

    auto remote = rig->callsOf("OpenPipeWireRemote");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]["signature"], "oa{sv}");
    EXPECT_EQ(remote[0]["args"][1], typed("a{sv}", json::object()));
    // Start's answer carried the fake portal's token "restore-1", which replaced the stored one.
    EXPECT_EQ(readPortalToken(), "restore-1") << "the new restore token is kept";

    // Input: the five operations as RemoteDesktop calls, in order, unawaited.
    rig->resetPortalCalls();
    // Against the reported 640x480: 0.5 maps to 319.5 and 239.5, half of 639 and 479, and -1 and 2
    // clamp to 0 and 479. Button 1 becomes code 273 and button 9 code 272. Wheel 120 gives a step
    // of -1, -50 one of +1, 3000 gives -25, and 0 sends nothing. Key 12 and the carriage return in
    // the text send nothing; each typed character is a press and a release.
    WaylandInput input;
    input.MoveMouse(0.5, 0.5);
    input.MoveMouse(-1, 2);
    input.MouseButton(1, true);
    input.MouseButton(9, false);
    input.Wheel(120);
    input.Wheel(-50);
    input.Wheel(3000);
    input.Wheel(0);
    input.Key(13, true);
    input.Key(12, true);
    input.TypeText("h\r\ti");
    const std::uint32_t node = rig->videoNode();
    const std::vector<std::pair<std::string, json>> want{
        {"NotifyPointerMotionAbsolute",
         json::array({typed("u", node), typed("d", 319.5), typed("d", 239.5)})},
        {"NotifyPointerMotionAbsolute",
         json::array({typed("u", node), typed("d", 0.0), typed("d", 479.0)})},
        {"NotifyPointerButton", json::array({typed("i", 273), typed("u", 1)})},
        {"NotifyPointerButton", json::array({typed("i", 272), typed("u", 0)})},
        {"NotifyPointerAxisDiscrete", json::array({typed("u", 0), typed("i", -1)})},
        {"NotifyPointerAxisDiscrete", json::array({typed("u", 0), typed("i", 1)})},
        {"NotifyPointerAxisDiscrete", json::array({typed("u", 0), typed("i", -25)})},
        {"NotifyKeyboardKeycode", json::array({typed("i", 28), typed("u", 1)})},
        {"NotifyKeyboardKeysym", json::array({typed("i", 104), typed("u", 1)})},
        {"NotifyKeyboardKeysym", json::array({typed("i", 104), typed("u", 0)})},
        {"NotifyKeyboardKeysym", json::array({typed("i", 0xff09), typed("u", 1)})},
        {"NotifyKeyboardKeysym", json::array({typed("i", 0xff09), typed("u", 0)})},
        {"NotifyKeyboardKeysym", json::array({typed("i", 105), typed("u", 1)})},
        {"NotifyKeyboardKeysym", json::array({typed("i", 105), typed("u", 0)})},
    };
    // Waits for the count, then requires it exactly, so extra calls also fail.
    ASSERT_TRUE(waitUntil(kWait, [&] { return rig->portalCalls().size() >= want.size(); }));
    json calls = rig->portalCalls();
    ASSERT_EQ(calls.size(), want.size()) << calls.dump(1);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& [member, args] = want[i];
        EXPECT_EQ(calls[i]["interface"], "org.freedesktop.portal.RemoteDesktop") << i;
        EXPECT_EQ(calls[i]["member"], member) << i;
        // Input calls are sent without waiting for a reply.
        EXPECT_EQ(calls[i]["no_reply"], true) << i;
        // Each call begins with the session handle and empty options, followed by its own
        // arguments.
        json expected = json::array({typed("o", handle), typed("a{sv}", json::object())});
        for (const auto& arg : args) {
            expected.push_back(arg);
        }
        EXPECT_EQ(calls[i]["args"], expected) << i << " " << member;
    }

    // The longest text a controller may send: 1024 calls, none lost, in order.
    rig->resetPortalCalls();
    // 512 characters make 1024 calls, press and release alternating, which args[3] checks in
    // order.
    input.TypeText(std::string(512, 'a'));
    ASSERT_TRUE(rig->waitForCalls("NotifyKeyboardKeysym", 1024, kWait));
    auto typedCalls = rig->callsOf("NotifyKeyboardKeysym");
    ASSERT_EQ(typedCalls.size(), 1024u);
    for (std::size_t i = 0; i < typedCalls.size(); ++i) {
        ASSERT_EQ(typedCalls[i]["args"][3], typed("u", i % 2 == 0 ? 1 : 0)) << i;
    }

    // Stopping closes the portal session; no reader failure is reported,
    // and input goes nowhere any more.
    rig->resetPortalCalls();
    // After stop the only call is the Session Close on the handle; the key and move after it send
    // nothing.
    wl.stop();
    ASSERT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }));
    auto closes = rig->callsOf("Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["interface"], "org.freedesktop.portal.Session");
    EXPECT_EQ(closes[0]["path"], handle);
    input.Key(65, true);
    input.MoveMouse(0.1, 0.1);
    // Time for any late input call to reach the portal.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig->portalCalls().size(), 1u) << rig->portalCalls().dump(1);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("GStreamer ended"), std::string::npos) << line;
    }
    EXPECT_TRUE(notifications.calls().empty());
    std::lock_guard lock(wl.mu);
    EXPECT_EQ(wl.frame, nullptr) << "stop emptied the frame";
}

// One scenario for configurePortal and the log line start must end with, "{node}" standing for the
// video node.
struct PortalCase {
    const char* name;
    json scenario;
    std::string logLine;  // after the time stamp
    // Further checks once start has finished.
    std::function<void(WaylandRig&, const std::string& tokenPath)> check = nullptr;
};

// Takes ScreenSession's setup and teardown for every case.
class PortalBehaviour : public ScreenSession, public ::testing::WithParamInterface<PortalCase> {};

TEST_P(PortalBehaviour, EndsStartUpWithItsOutcome) {
    const PortalCase& c = GetParam();
    rig->configurePortal(c.scenario);
    std::string want = c.logLine;
    if (auto at = want.find("{node}"); at != std::string::npos) {
        // 6 is the length of "{node}".
        want.replace(at, 6, std::to_string(rig->videoNode()));
    }
    EXPECT_EQ(startSession(), want) << rig->transcript();
    // Any line but the shared one counts as a failure, which must leave refused set and running
    // cleared.
    const bool fails = !want.starts_with("wayland: screen shared");
    {
        std::lock_guard lock(wl.mu);
        EXPECT_EQ(wl.refused, fails);
        EXPECT_EQ(wl.running, !fails);
        EXPECT_FALSE(wl.starting);
    }
    if (fails) {
        // conn becomes null once stop has run after the failure.
        ASSERT_TRUE(waitUntil(kWait, [] {
            std::lock_guard lock(wl.mu);
            return wl.conn == nullptr;
        })) << "stop ran after the failure";
        ASSERT_TRUE(notifications.waitForCalls(1, kWait));
        EXPECT_EQ(notifications.calls(), std::vector<std::string>{kNotShared});
        // Refused: later grabs open no new dialog.
        EXPECT_FALSE(wlCaptureJPEG().has_value());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(rig->callsOf("CreateSession").size(), 1u);
    }
    if (c.check) {
        c.check(*rig, tokenPath);
    }
}

// The options of the single call of member, without the changing handle_token; with any other
// number of calls a string comes back, so the comparison fails showing why.
json optionsOf(WaylandRig& rig, const std::string& member) {
    auto calls = rig.callsOf(member);
    if (calls.size() != 1) {
        return "no single " + member + " call";
    }
    json options = calls[0]["args"][1][1];
    options.erase("handle_token");
    return options;
}

// One entry of Start's streams: node and properties, under the given signature.
json streamsOf(json node, json properties, const char* signature = "(ua{sv})") {
    return typed(signature, json::array({std::move(node), typed("a{sv}", std::move(properties))}));
}

// Failures log the method and the request's error; a stream without size logs 0x0, and absent
// devices turn keyboard and mouse off.
INSTANTIATE_TEST_SUITE_P(
    Table, PortalBehaviour,
    ::testing::Values(
        PortalCase{
            "Refusal",
            {{"Start",
              {{"responses",
                {{{"body", json::array({typed("u", 1), typed("a{sv}", json::object())})}}}}}}},
            "wayland: Start: the person at this computer did not agree"},
        PortalCase{
            "CodeTwo",
            {{"SelectDevices",
              {{"responses",
                {{{"body", json::array({typed("u", 2), typed("a{sv}", json::object())})}}}}}}},
            "wayland: SelectDevices: portal answered 2"},
        PortalCase{"ResponseOnTheReturnedHandle",
                   {{"Start", {{"handle", "other"}, {"responses", {{{"on", "handle"}}}}}},
                    {"size", {800, 600}}},
                   "wayland: screen shared (stream {node}, 800x600, keyboard true, mouse true)"},
        PortalCase{"VersionOne",
                   {{"version", typed("u", 1)}, {"restore_token", "from-v1"}},
                   "wayland: screen shared (stream {node}, 640x480, keyboard true, mouse true)",
                   [](WaylandRig& rig, const std::string& tokenPath) {
                       // A version 1 portal gets only the device types, yet the token it returns
                       // is written.
                       EXPECT_EQ(optionsOf(rig, "SelectDevices"), json({{"types", typed("u", 3)}}));
                       EXPECT_EQ(readPortalToken(tokenPath), "from-v1") << "written all the same";
                   }},
        PortalCase{"VersionOfTheWrongType",
                   {{"version", typed("s", "2")}},
                   "wayland: screen shared (stream {node}, 640x480, keyboard true, mouse true)",
                   [](WaylandRig& rig, const std::string&) {
                       // A version that is not a u is treated like version 1.
                       EXPECT_EQ(optionsOf(rig, "SelectDevices"), json({{"types", typed("u", 3)}}));
                   }},
        PortalCase{"CursorModesOne",
                   {{"AvailableCursorModes", typed("u", 1)}},
                   "wayland: screen shared (stream {node}, 640x480, keyboard true, mouse true)",
                   [](WaylandRig& rig, const std::string&) {
                       // With mode 1 alone, mode 2 is not on offer and cursor_mode is left out.
                       EXPECT_EQ(optionsOf(rig, "SelectSources"),
                                 json({{"types", typed("u", 1)}, {"multiple", typed("b", false)}}));
                   }},
        PortalCase{"CursorModesSix",
                   {{"AvailableCursorModes", typed("u", 6)}, {"version", nullptr}},
                   "wayland: screen shared (stream {node}, 640x480, keyboard true, mouse true)",
                   [](WaylandRig& rig, const std::string&) {
                       // 6 includes 2, so cursor_mode 2 is asked for; with no version property
                       // SelectDevices gets only the types.
                       EXPECT_EQ(optionsOf(rig, "SelectSources")["cursor_mode"], typed("u", 2));
                       EXPECT_EQ(optionsOf(rig, "SelectDevices"), json({{"types", typed("u", 3)}}))
                           << "no version property";
                   }},
        PortalCase{"DevicesKeyboardOnly",
                   {{"Start",
                     startAnswer({{"devices", typed("u", 1)},
                                  {"streams", typed("a(ua{sv})",
                                                    json::array({streamsOf(typed("u", "$node"),
                                                                           json::object())}))}})}},
                   "wayland: screen shared (stream {node}, 0x0, keyboard true, mouse false)"},
        PortalCase{
            "DevicesAbsent",
            {{"Start",
              startAnswer(
                  {{"streams",
                    typed("a(ua{sv})",
                          json::array({streamsOf(
                              typed("u", "$node"),
                              {{"size", typed("(ii)", json::array({typed("i", 2),
                                                                   typed("i", 3)}))}})}))}})}},
            "wayland: screen shared (stream {node}, 2x3, keyboard false, mouse false)"},
        PortalCase{"EmptyStreams",
                   {{"Start", startAnswer({{"devices", typed("u", 3)},
                                           {"streams", typed("a(ua{sv})", json::array())}})}},
                   "wayland: Start: no screen stream"},
        PortalCase{
            "BadNodeIdType",
            {{"Start",
              startAnswer({{"streams", typed("a(sa{sv})",
                                             json::array({streamsOf(typed("s", "9"), json::object(),
                                                                    "(sa{sv})")}))}})}},
            "wayland: Start: bad stream"},
        PortalCase{
            "SessionHandleAsObjectPath",
            {{"CreateSession",
              {{"responses",
                {{{"body",
                   json::array(
                       {typed("u", 0),
                        typed("a{sv}",
                              {{"session_handle",
                                typed("o",
                                      "/org/freedesktop/portal/desktop/session/x/y")}})})}}}}}}},
            "wayland: screen shared (stream {node}, 640x480, keyboard true, mouse true)",
            [](WaylandRig& rig, const std::string&) {
                // A session_handle given as an object path is taken as well and passed on to
                // Start.
                EXPECT_EQ(rig.callsOf("Start")[0]["args"][0],
                          typed("o", "/org/freedesktop/portal/desktop/session/x/y"));
            }},
        PortalCase{
            "NoSessionHandle",
            {{"CreateSession",
              {{"responses", {{{"body", json::array({typed("u", 0), typed("s", "no dict")})}}}}}}},
            "wayland: CreateSession: no session handle"},
        PortalCase{
            "OpenPipeWireRemoteFails",
            {{"pipewire", "error"}},
            "wayland: OpenPipeWireRemote: org.freedesktop.DBus.Error.Failed: no PipeWire for you"},
        PortalCase{"OpenPipeWireRemoteAnswersNoDescriptor",
                   {{"pipewire", "string"}},
                   "wayland: OpenPipeWireRemote: reply is not one file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenSession, TheTokenFileIsNotReadForAnOldPortal) {
    // Reading a FIFO nobody writes to would stall the start-up task.
    ASSERT_EQ(::mkfifo(tokenPath.c_str(), 0600), 0);
    // Version 1 means no token is sent, so the FIFO must never be opened.
    rig->configurePortal({{"version", typed("u", 1)}, {"restore_token", ""}});
    EXPECT_EQ(startSession(), sharedLine());
}

TEST_F(ScreenSession, WithoutATokenPathNothingIsReadOrWritten) {
    // Cleared again after the fixture set it.
    setPortalTokenPath("");
    writeToken("stored");
    startSession();
    // No restore token goes out, and the token returned by Start does not overwrite the file.
    EXPECT_FALSE(optionsOf(*rig, "SelectDevices").contains("restore_token"));
    std::ifstream in(tokenPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "stored");
}

TEST_F(ScreenSession, TheSessionEndsWhenSharingIsStoppedOnThisComputer) {
    ASSERT_EQ(startSession(), sharedLine());
    const std::string handle = sessionHandle();
    // Neither another path nor another member on the session's path counts.
    rig->emitSignal("/org/freedesktop/portal/desktop/session/x/other",
                    "org.freedesktop.portal.Session", "Closed");
    // Same path, other member.
    rig->emitSignal(handle, "org.freedesktop.portal.Session", "Changed");
    // Same path and member, other interface.
    rig->emitSignal(handle, "org.freedesktop.portal.Other", "Closed");
    // Leaves time for a wrongly accepted signal to end the session before running is checked.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(wl.mu);
        ASSERT_TRUE(wl.running);
    }
    // The portal may announce it to everybody rather than to us alone.
    rig->emitSignal(handle, "org.freedesktop.portal.Session", "Closed", true);
    ASSERT_TRUE(log.waitForEndingWith("wayland: sharing stopped on this computer", 1, kWait));
    ASSERT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }));
    {
        std::lock_guard lock(wl.mu);
        // Stopped on this computer counts as a refusal, logged once and with no notification.
        EXPECT_TRUE(wl.refused);
        EXPECT_FALSE(wl.running);
        EXPECT_EQ(wl.conn, nullptr);
    }
    EXPECT_EQ(log.countEndingWith("wayland: sharing stopped on this computer"), 1u);
    EXPECT_TRUE(notifications.calls().empty());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("GStreamer ended"), std::string::npos) << line;
    }
}

TEST_F(ScreenSession, TheIdleWatchClosesOnlyASessionNobodyUses) {
    ASSERT_EQ(startSession(), sharedLine());
    // asked counts how often the controller registry is consulted.
    int asked = 0;
    auto none = [&asked] {
        ++asked;
        return std::size_t{0};
    };
    auto one = [] { return std::size_t{1}; };
    const auto now = std::chrono::steady_clock::now();
    (void)wlCaptureJPEG();

    // 4 s after the last grab is not yet idle, so the registry is not asked.
    wl.idleTick(now + 4s, none);
    EXPECT_EQ(asked, 0) << "the registry is asked only once the grabber has been idle";
    // Idle, but one controller is registered, so the session stays.
    wl.idleTick(now + 1h, one);
    {
        std::lock_guard lock(wl.mu);
        EXPECT_TRUE(wl.running) << "a registered session keeps it";
    }
    const std::string closing = "wayland: no controller, closing the screen-sharing session";
    EXPECT_EQ(log.countEndingWith(closing), 0u);

    // 6 s after the grab is idle and the registry reports none: the session closes, logging once
    // and calling Close once.
    wl.idleTick(std::chrono::steady_clock::now() + 6s, none);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(log.countEndingWith(closing), 1u);
    ASSERT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }));
    {
        std::lock_guard lock(wl.mu);
        EXPECT_FALSE(wl.running);
        // An idle close leaves refused false, unlike a refusal or a stop on this computer.
        EXPECT_FALSE(wl.refused);
        EXPECT_EQ(wl.conn, nullptr);
    }
    EXPECT_EQ(rig->callsOf("Close").size(), 1u);
    // Idle and inactive: nothing more to close.
    wl.idleTick(std::chrono::steady_clock::now() + 6s, none);
    // With no session running the tick logs nothing more.
    EXPECT_EQ(log.countEndingWith(closing), 1u);
}

TEST_F(ScreenSession, TheIdleWatchClearsARefusalAndEndsAStartThatWaitsForThePerson) {
    // Refused while frames are asked for: it lasts; idle: it clears.
    rig->configurePortal(
        {{"Start",
          {{"responses",
            {{{"body", json::array({typed("u", 1), typed("a{sv}", json::object())})}}}}}}});
    startSession();
    auto none = [] { return std::size_t{0}; };
    (void)wlCaptureJPEG();
    // A grab just made keeps the refusal.
    wl.idleTick(std::chrono::steady_clock::now(), none);
    {
        std::lock_guard lock(wl.mu);
        EXPECT_TRUE(wl.refused);
    }
    // 6 s of idleness clears it.
    wl.idleTick(std::chrono::steady_clock::now() + 6s, none);
    {
        std::lock_guard lock(wl.mu);
        EXPECT_FALSE(wl.refused);
    }

    // A dialog nobody answers, and nobody is connected any more.
    rig->configurePortal({{"Start", {{"responses", json::array()}}}});
    // The grab below starts again since the refusal cleared, and Start is left unanswered.
    rig->resetPortalCalls();
    (void)wlCaptureJPEG();
    ASSERT_TRUE(rig->waitForCalls("Start", 1, kWait));
    // The idle close cuts the connection under the waiting Start request, whose error ends
    // start-up as a refusal with starting cleared.
    wl.idleTick(std::chrono::steady_clock::now() + 6s, none);
    EXPECT_TRUE(log.waitForEndingWith("wayland: no controller, closing the screen-sharing session",
                                      1, kWait));
    ASSERT_TRUE(log.waitForEndingWith("wayland: Start: connection closed", 1, kWait));
    std::lock_guard lock(wl.mu);
    EXPECT_TRUE(wl.refused);
    EXPECT_FALSE(wl.starting);
}

}  // namespace
}  // namespace vorrelin::wayland
