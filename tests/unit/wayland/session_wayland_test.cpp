// The Wayland back end as the host wires it, behind a real peer session: the
// start-up hook installs the Wayland grabber and input, an in-process
// controller receives PipeWire's test picture as JPEG frames, and its "ctrl"
// events reach the fake portal as RemoteDesktop calls.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/backend_choice.h"
#include "desktop/input_facade.h"
#include "rigs/rtc/controller.h"
#include "rigs/rtc/output_capture.h"
#include "rigs/wayland/wayland_rig.h"
#include "rtc/lifetime.h"
#include "session/registry.h"
#include "session/session.h"
#include "wayland/screen_state.h"
#include "wayland/startup.h"

namespace vorrelin::wayland {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Controller;

// Upper bound for every wait below; each check returns as soon as its condition holds, so the
// bound only matters when something stalls.
constexpr auto kWait = 30s;

// Tightly packed RGB pixels, three bytes each, row after row with no padding, as decode fills
// them.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    // Reads one pixel as {r, g, b}; for (20, 60) in a 320-wide picture the offset is (60 × 320 +
    // 20) × 3 = 57660. Coordinates must lie inside the picture, since nothing checks them.
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
        return {p[0], p[1], p[2]};
    }
};

std::optional<Picture> decode(const std::vector<std::uint8_t>& jpeg) {
    tjhandle handle = tjInitDecompress();
    Picture picture;
    int subsampling = 0;
    int colorspace = 0;
    // The header gives the size first, so the buffer can be sized before decompressing; a header
    // failure skips decompression and yields nullopt.
    bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &picture.width, &picture.height,
                                  &subsampling, &colorspace) == 0;
    if (ok) {
        picture.rgb.resize(static_cast<std::size_t>(picture.width * picture.height * 3));
        // A pitch of 0 tells TurboJPEG that rows are width × 3 bytes apart, matching the packed
        // layout at() reads.
        ok = tjDecompress2(handle, jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0,
                           picture.height, TJPF_RGB, 0) == 0;
    }
    // The handle is destroyed on both the success and the failure path.
    tjDestroy(handle);
    return ok ? std::optional(std::move(picture)) : std::nullopt;
}

// Polls done every 20 ms. It returns true as soon as done holds and false once a check still fails
// after the deadline, so done runs at least once even with a zero timeout.
bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Builds the [signature, value] pair in which the rig records each D-Bus argument, so expectations
// compare both type and value.
json typed(const char* signature, json value) {
    return json::array({signature, std::move(value)});
}

TEST(WaylandSession, AControllerSeesThePortalScreenAndDrivesItsInput) {
    auto started = testing::WaylandRig::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& rig = **started;
    // The portal stream is 320×240, which the frame size and the pointer coordinates below rely
    // on.
    rig.configurePortal({{"size", {320, 240}}});
    testing::NotifyRecorder notifications;

    // What main does at start-up under Wayland.
    ::setenv("KVX_EKRAN", "wayland", 1);
    // The variable must be set before chooseBackend reads it; useWayland confirms the choice took.
    desktop::chooseBackend();
    ASSERT_TRUE(desktop::useWayland());
    init([] { return session::sessionCount(); });

    session::Registry& registry = session::processRegistry();
    testing::Switchboard board{registry};
    const session::SessionEnvironment env{
        .iceURLs = {"stun:127.0.0.1:9"},
        .sendSig = board.hostSendSig(),
        .input = desktop::inputFacade(),
        .registry = registry,
    };
    auto controller = std::make_unique<Controller>(board, "ctl-wayland");
    // startSession runs on its own thread and is joined, so it has finished before getSession
    // looks the session up.
    std::thread([&] { session::startSession(env, "ctl-wayland", {}); }).join();
    // Held weakly so the end of the test can check that nothing else keeps the session alive.
    std::weak_ptr<session::session> host = registry.getSession("ctl-wayland");
    ASSERT_TRUE(controller->waitChannelsOpen(kWait)) << controller->problems();

    // The first grabs start the portal session; frames follow.
    auto frame = controller->waitFrameAfter(0, kWait);
    ASSERT_TRUE(frame.has_value()) << "no frame arrived\n" << rig.transcript();
    // Exactly one portal session is created for all the frames so far.
    EXPECT_EQ(rig.callsOf("CreateSession").size(), 1u);
    auto picture = decode(frame->second);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);
    // PipeWire's test source draws colour bars: the picture is not flat.
    const auto left = picture->at(20, 60);
    const auto right = picture->at(300, 60);
    EXPECT_NE(left, right) << "left " << left[0] << "," << left[1] << "," << left[2] << " right "
                           << right[0] << "," << right[1] << "," << right[2];

    // Events on "ctrl" become RemoteDesktop calls in the portal session.
    rig.resetPortalCalls();
    // Four events: a move to the centre, button 2 down, key 65 down and a text. The text yields
    // two calls, so five calls in all.
    ASSERT_TRUE(controller->sendCtrlText(R"({"t":"m","x":0.5,"y":0.5})"));
    ASSERT_TRUE(controller->sendCtrlText(R"({"t":"b","b":2,"d":true})"));
    ASSERT_TRUE(controller->sendCtrlText(R"({"t":"k","vk":65,"d":true})"));
    ASSERT_TRUE(controller->sendCtrlText(R"({"t":"u","s":"é"})"));
    // The second keysym call is the last one expected, so once it arrives every earlier call has
    // arrived too.
    ASSERT_TRUE(rig.waitForCalls("NotifyKeyboardKeysym", 2, kWait)) << rig.portalCalls().dump(1);
    json calls = rig.portalCalls();
    ASSERT_EQ(calls.size(), 5u) << calls.dump(1);
    EXPECT_EQ(calls[0]["member"], "NotifyPointerMotionAbsolute");
    EXPECT_EQ(calls[0]["signature"], "oa{sv}udd");
    // Per the signature oa{sv}udd, args[2] is the stream node as a uint32, and args[3] and args[4]
    // are the position as doubles.
    EXPECT_EQ(calls[0]["args"][2], typed("u", rig.videoNode()));
    // Centre of a 320×240 stream: (320 − 1) × 0.5 = 159.5 and (240 − 1) × 0.5 = 119.5, the same
    // scaling the X11 injector tests show.
    EXPECT_EQ(calls[0]["args"][3], typed("d", 159.5));
    EXPECT_EQ(calls[0]["args"][4], typed("d", 119.5));
    EXPECT_EQ(calls[1]["member"], "NotifyPointerButton");
    // Button 2 arrives as code 274, and key 65 arrives below as 30.
    EXPECT_EQ(calls[1]["args"][2], typed("i", 274));
    EXPECT_EQ(calls[2]["member"], "NotifyKeyboardKeycode");
    EXPECT_EQ(calls[2]["args"][2], typed("i", 30));
    // The text becomes a keysym press with state 1, then its release with state 0.
    EXPECT_EQ(calls[3]["args"][2], typed("i", 0xe9));
    EXPECT_EQ(calls[3]["args"][3], typed("u", 1));
    EXPECT_EQ(calls[4]["args"][3], typed("u", 0));

    // Closing the session and dropping the controller releases both ends of the peer connection,
    // after which the session must expire.
    if (auto s = host.lock()) {
        s->close();
    }
    controller.reset();
    EXPECT_TRUE(waitUntil(kWait, [&] { return host.expired(); }))
        << "the session outlived its test";
    rtc::waitForPendingReleases();
    wl.stop();
    EXPECT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }));
    ::unsetenv("KVX_EKRAN");
}

}  // namespace
}  // namespace vorrelin::wayland
