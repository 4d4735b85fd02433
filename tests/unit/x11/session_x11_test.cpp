// The X11 back end as the host wires it, behind a real peer session: frames
// of an Xvfb screen reach an in-process controller, and its "ctrl" events
// move the server's real pointer through the input facade.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/input_facade.h"
#include "rigs/rtc/controller.h"
#include "rigs/rtc/output_capture.h"
#include "rigs/x11/test_client.h"
#include "rigs/x11/xvfb.h"
#include "rtc/lifetime.h"
#include "session/session.h"
#include "x11/capture.h"
#include "x11/injector.h"

namespace vorrelin::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Controller;
using testing::decodeJpeg;
using testing::near;
using testing::Point;
using testing::Rgb;
using testing::XTestClient;
using testing::Xvfb;

constexpr auto kWait = 20s;

TEST(X11Session, StreamsTheScreenAndMovesTheRealPointer) {
    auto server = Xvfb::start({});
    ASSERT_TRUE(server.has_value()) << server.error();
    auto client = XTestClient::connect((*server)->display());
    ASSERT_TRUE(client.has_value()) << client.error();
    constexpr Rgb kLeft{200, 40, 40};
    constexpr Rgb kRight{40, 60, 200};
    (*client)->fill(0, 0, 320, 480, kLeft);
    (*client)->fill(320, 0, 320, 480, kRight);

    // What main does under X11: the grabber from $DISPLAY in the frame slot,
    // the injector in the facade, the facade as every session's input.
    setenv("DISPLAY", (*server)->display().c_str(), 1);
    desktop::inputFacade().installX11(std::make_unique<X11Injector>());
    testing::NotifyRecorder notifications;
    testing::FdCapture out{STDOUT_FILENO};
    session::Registry registry;
    testing::Switchboard board{registry};
    const session::SessionEnvironment env{
        .iceURLs = {"stun:127.0.0.1:9"},
        .sendSig = board.hostSendSig(),
        .input = desktop::inputFacade(),
        .grabFrame = frameSource(),
        .registry = registry,
    };
    auto controller = std::make_unique<Controller>(board, "ctl-x11");
    std::thread([&] { session::startSession(env, "ctl-x11", {}); }).join();
    std::weak_ptr<session::session> started = registry.getSession("ctl-x11");
    ASSERT_TRUE(controller->waitChannelsOpen(kWait)) << controller->problems();

    auto frame = controller->waitFrameAfter(0, kWait);
    ASSERT_TRUE(frame.has_value()) << "no frame arrived";
    auto image = decodeJpeg(frame->second);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(image->height, 480);
    EXPECT_TRUE(near(image->at(100, 240), kLeft));
    EXPECT_TRUE(near(image->at(540, 240), kRight));

    ASSERT_TRUE(controller->sendCtrlText(R"({"t":"m","x":0.5,"y":0.25})"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((*client)->pointer() != Point{319, 119} && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ((*client)->pointer(), (Point{319, 119}));

    if (auto s = started.lock()) {
        s->close();
    }
    controller.reset();
    while (!started.expired() && std::chrono::steady_clock::now() < deadline + kWait) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(started.expired()) << "the session outlived its test";
    rtc::waitForPendingReleases();
    unsetenv("DISPLAY");
}

}  // namespace
}  // namespace vorrelin::x11
