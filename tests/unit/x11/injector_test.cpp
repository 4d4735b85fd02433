/*
 * Tests X11Injector against a private Xvfb and a test client that records the key and button
 * events it produces, the pointer position and the keymap. The fixture gives the injector its
 * display and three hooks: a clock the test sets by hand, a pause that records its length and
 * drains the client instead of sleeping, and a log collected into log_. Text is typed by binding
 * keysyms to spare keycodes, pressing and releasing them, then unbinding them, so tests check both
 * the events and that the keymap is restored. Other tests cover monitor layouts, calls from two
 * threads and reconnecting to a lost server.
 */
#include "x11/injector.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "rigs/x11/test_client.h"
#include "rigs/x11/xvfb.h"

namespace vorrelin::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Point;
using testing::RecordedEvent;
using testing::XTestClient;
using testing::Xvfb;
using testing::XvfbOptions;
using Clock = X11Injector::Clock;

// Expected key events; keysym defaults to 0 for the tests that clear it before comparing.
RecordedEvent press(std::uint8_t detail, std::uint32_t keysym = 0) {
    return {XCB_KEY_PRESS, detail, keysym};
}
RecordedEvent release(std::uint8_t detail, std::uint32_t keysym = 0) {
    return {XCB_KEY_RELEASE, detail, keysym};
}
RecordedEvent buttonPress(std::uint8_t button) {
    return {XCB_BUTTON_PRESS, button, 0};
}
RecordedEvent buttonRelease(std::uint8_t button) {
    return {XCB_BUTTON_RELEASE, button, 0};
}

// Renders events as type/detail/keysym for failure messages.
std::string describe(const std::vector<RecordedEvent>& events) {
    std::string text;
    for (const RecordedEvent& e : events) {
        text += std::to_string(e.type) + "/" + std::to_string(e.detail) + "/" +
                std::to_string(e.keysym) + " ";
    }
    return text;
}

// A private X server with a client that records what the injector does, and
// an injector whose clock, pauses and log the test holds. Pauses do not
// sleep: they let the client read its events, so that each key is looked up
// while its temporary binding still holds.
class InjectorTest : public ::testing::Test {
  protected:
    // Every test starts with a 1920×1080 server; tests that need another layout reset it and call
    // start again.
    void SetUp() override { start({.screen = "1920x1080x24"}); }

    void start(XvfbOptions options) {
        auto server = Xvfb::start(std::move(options));
        ASSERT_TRUE(server.has_value()) << server.error();
        server_ = std::move(*server);
        connectClient();
        injector_ = std::make_unique<X11Injector>(X11Injector::Options{
            .display = server_->display(),
            .now = [this] { return now_; },
            .pause =
                [this](Clock::duration d) {
                    // Durations are stored in milliseconds so they compare directly with
                    // kTypePause and kRestorePause.
                    pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                    // onPause_ lets a test act in the middle of typing, such as stopping the
                    // server.
                    if (onPause_) {
                        onPause_();
                    }
                    // client_ is null once a test has stopped the server. Otherwise draining here
                    // lets the client look up each keysym while its temporary binding is still in
                    // place.
                    if (client_) {
                        client_->drain();
                    }
                },
            .log = [this](std::string_view line) { log_.emplace_back(line); },
        });
    }

    void connectClient() {
        auto client = XTestClient::connect(server_->display());
        ASSERT_TRUE(client.has_value()) << client.error();
        client_ = std::move(*client);
    }

    // Binds every free keycode but `keep` to some keysym, as a keyboard with
    // more keys would; the injector then finds only `keep` spare.
    void occupyFreeKeycodesExcept(const std::vector<xcb_keycode_t>& keep) {
        // Each occupied keycode gets its own keysym, offset by the keycode, so none of them is
        // left unbound.
        for (const xcb_keycode_t keycode : client_->freeKeycodes()) {
            if (std::ranges::find(keep, keycode) == keep.end()) {
                client_->bind(keycode, 0x1000000 + keycode);
            }
        }
    }

    std::unique_ptr<Xvfb> server_;
    std::unique_ptr<XTestClient> client_;
    std::unique_ptr<X11Injector> injector_;
    // A fixed starting time; tests only add offsets to it.
    Clock::time_point now_{std::chrono::hours(1000)};
    // One entry for each pause the injector asks for, in call order.
    std::vector<std::chrono::milliseconds> pauses_;
    std::function<void()> onPause_;
    std::vector<std::string> log_;
};

TEST_F(InjectorTest, MovesThePointerWithinDisplayZero) {
    struct Case {
        double x, y;
        Point at;
    };
    // Fractions scale by one less than the size and are truncated: 0.5 × 1919 = 959.5 gives 959
    // and 0.25 × 1919 = 479.75 gives 479. Values outside 0..1, such as −3 and 1.7, clamp to the
    // edge.
    const Case cases[] = {
        {0.5, 0.5, {959, 539}}, {1, 1, {1919, 1079}},     {-3, 7, {0, 1079}},
        {0, 0, {0, 0}},         {0.25, 1.7, {479, 1079}},
    };
    for (const Case& c : cases) {
        injector_->x11Move(c.x, c.y);
        EXPECT_EQ(client_->pointer(), c.at) << c.x << "," << c.y;
    }
    // Clamping is silent: nothing is logged.
    EXPECT_TRUE(log_.empty());
}

TEST_F(InjectorTest, MovesOntoTheFirstMonitorWhereverItLies) {
    // The first Xinerama screen right of another one: fractions are of the
    // monitor the frames show, so they land on it.
    server_.reset();
    // The first monitor is 640×480 at root x 320, so (0, 0) maps to (320, 0) and (1, 1) maps to
    // (320 + 639, 479) = (959, 479).
    start({.screen = "960x480x24", .monitors = {{320, 0, 640, 480}, {0, 0, 320, 240}}});
    injector_->x11Move(0, 0);
    EXPECT_EQ(client_->pointer(), (Point{320, 0}));
    injector_->x11Move(1, 1);
    EXPECT_EQ(client_->pointer(), (Point{959, 479}));
}

TEST_F(InjectorTest, PressesAndReleasesButtonsAndTurnsTheWheel) {
    struct Case {
        const char* what;
        std::function<void(X11Injector&)> call;
        std::vector<RecordedEvent> events;
    };
    // Each wheel click is a press and a release of button 4 for positive amounts or button 5 for
    // negative ones.
    const auto clicks = [](std::uint8_t button, int n) {
        std::vector<RecordedEvent> events;
        for (int i = 0; i < n; ++i) {
            events.push_back(buttonPress(button));
            events.push_back(buttonRelease(button));
        }
        return events;
    };
    // The server reports a release only for a button that is down, so each
    // button goes down before it comes up.
    const Case cases[] = {
        {"right down", [](X11Injector& i) { i.x11Button(1, true); }, {buttonPress(3)}},
        {"right up", [](X11Injector& i) { i.x11Button(1, false); }, {buttonRelease(3)}},
        {"middle down", [](X11Injector& i) { i.x11Button(2, true); }, {buttonPress(2)}},
        {"middle up", [](X11Injector& i) { i.x11Button(2, false); }, {buttonRelease(2)}},
        {"7 is left", [](X11Injector& i) { i.x11Button(7, true); }, {buttonPress(1)}},
        {"0 is left", [](X11Injector& i) { i.x11Button(0, false); }, {buttonRelease(1)}},
        {"wheel 120", [](X11Injector& i) { i.x11Wheel(120); }, clicks(4, 1)},
        {"wheel -360", [](X11Injector& i) { i.x11Wheel(-360); }, clicks(5, 3)},
        {"wheel 3000", [](X11Injector& i) { i.x11Wheel(3000); }, clicks(4, 20)},
        {"wheel 50", [](X11Injector& i) { i.x11Wheel(50); }, clicks(4, 1)},
        {"wheel -1", [](X11Injector& i) { i.x11Wheel(-1); }, clicks(5, 1)},
        {"wheel 0", [](X11Injector& i) { i.x11Wheel(0); }, {}},
    };
    // Wheel amounts count in steps of 120: 120 is one click and −360 is three. 3000 would be 25
    // clicks but gives 20, 50 and −1 still give one, and 0 gives none. Button 1 maps to 3, 2 stays
    // 2, and 0 and 7 map to 1.
    for (const Case& c : cases) {
        c.call(*injector_);
        // takeEvents empties the record, so each case sees only its own events.
        const auto events = client_->takeEvents();
        EXPECT_EQ(events, c.events) << c.what << ": " << describe(events);
    }
    EXPECT_TRUE(log_.empty());
}

TEST_F(InjectorTest, SendsKeysAsEvdevCodesPlusEight) {
    struct Case {
        std::int64_t vk;
        bool down;
        std::vector<RecordedEvent> events;
    };
    // Each key code goes out as its evdev code plus eight: 65 becomes 30 + 8 = 38. Codes 12, 0, −1
    // and 255 send nothing.
    const Case cases[] = {
        {65, true, {press(38)}},  {65, false, {release(38)}},
        {112, true, {press(67)}}, {48, true, {press(19)}},
        {122, true, {press(95)}}, {122, false, {release(95)}},
        {12, true, {}},           {0, true, {}},
        {-1, true, {}},           {255, true, {}},
    };
    for (const Case& c : cases) {
        injector_->x11Key(c.vk, c.down);
        auto events = client_->takeEvents();
        for (RecordedEvent& e : events) {
            e.keysym = 0;  // the layout's business, not the injector's
        }
        EXPECT_EQ(events, c.events) << "vk " << c.vk << ": " << describe(events);
    }
}

TEST_F(InjectorTest, TypesTextThroughSpareKeycodesInTurnAndGivesThemBack) {
    const std::vector<xcb_keycode_t> free = client_->freeKeycodes();
    ASSERT_GE(free.size(), 8u) << "Xvfb's keymap should leave keycodes free";
    // The first eight free keycodes; characters use them in turn, character i on spare[i % 8].
    const std::vector<xcb_keycode_t> spare(free.begin(), free.begin() + 8);

    struct Case {
        std::string text;
        std::vector<std::uint32_t> keysyms;
    };
    std::string long512;
    std::vector<std::uint32_t> long512Keysyms;
    // 170 three-byte characters plus two ASCII letters make 512 bytes and 172 keysyms, enough to
    // wrap around the eight keycodes many times.
    for (int i = 0; i < 170; ++i) {
        long512 += "\xE2\x82\xAC";
        long512Keysyms.push_back(0x10020AC);
    }
    long512 += "ab";
    long512Keysyms.insert(long512Keysyms.end(), {'a', 'b'});
    ASSERT_EQ(long512.size(), 512u);
    // Tab and newline get their own keysyms, and \r\n yields the same single keysym as \n.
    const Case cases[] = {
        {"h\xC3\xA9llo\xE2\x82\xAC", {'h', 0xE9, 'l', 'l', 'o', 0x10020AC}},
        {"a\tb\nc", {'a', 0xFF09, 'b', 0xFF0D, 'c'}},
        {"a\r\nb", {'a', 0xFF0D, 'b'}},
        {"\xFF"
         "z",
         {0x100FFFD, 'z'}},
        {"0123456789", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
        {long512, long512Keysyms},
    };
    for (const Case& c : cases) {
        pauses_.clear();
        injector_->x11Type(c.text);
        std::vector<RecordedEvent> expected;
        for (std::size_t i = 0; i < c.keysyms.size(); ++i) {
            expected.push_back(press(spare[i % spare.size()], c.keysyms[i]));
            expected.push_back(release(spare[i % spare.size()], c.keysyms[i]));
        }
        const auto events = client_->takeEvents();
        EXPECT_EQ(events, expected) << c.text.substr(0, 20) << ": " << describe(events);
        // After each text, every spare keycode is unbound again.
        for (const xcb_keycode_t keycode : spare) {
            EXPECT_EQ(client_->keysymOf(keycode), 0u) << "keycode " << int{keycode};
        }
        // Two pauses a character, then one before the bindings go.
        ASSERT_EQ(pauses_.size(), 2 * c.keysyms.size() + 1);
        EXPECT_EQ(pauses_.back(), kRestorePause);
        EXPECT_EQ(pauses_.front(), kTypePause);
    }
    EXPECT_TRUE(log_.empty());
}

TEST_F(InjectorTest, ALoneCarriageReturnTypesNothingButStillPausesBeforeRestoring) {
    injector_->x11Type("\r");
    EXPECT_TRUE(client_->takeEvents().empty());
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{kRestorePause});
}

TEST_F(InjectorTest, UsesFewerSpareKeycodesInTurn) {
    const std::vector<xcb_keycode_t> free = client_->freeKeycodes();
    ASSERT_GE(free.size(), 6u);
    // Only positions 1, 3 and 5 of the free list stay free.
    const std::vector<xcb_keycode_t> keep{free[1], free[3], free[5]};
    occupyFreeKeycodesExcept(keep);

    injector_->x11Type("abcdefghij");
    std::vector<xcb_keycode_t> used;
    for (const RecordedEvent& e : client_->takeEvents()) {
        if (e.type == XCB_KEY_PRESS) {
            used.push_back(e.detail);
            // The nth press carries the nth letter, so the keysyms follow the text even as
            // keycodes repeat.
            EXPECT_EQ(e.keysym, static_cast<std::uint32_t>('a' + used.size() - 1));
        }
    }
    const auto [a, b, c] = std::tuple{keep[0], keep[1], keep[2]};
    // Ten letters over three keycodes: a, b, c repeats, and the tenth letter lands on a again.
    EXPECT_EQ(used, (std::vector<xcb_keycode_t>{a, b, c, a, b, c, a, b, c, a}));
}

TEST_F(InjectorTest, WithoutASpareKeycodeLogsOnEveryTextAndTypesNothing) {
    // With an empty keep list, every free keycode is bound.
    occupyFreeKeycodesExcept({});
    injector_->x11Type("abc");
    injector_->x11Type("def");
    EXPECT_TRUE(client_->takeEvents().empty());
    // The message is logged on each call, not only the first.
    EXPECT_EQ(log_, (std::vector<std::string>{"X11 input: no free keycode for typing text",
                                              "X11 input: no free keycode for typing text"}));
}

TEST_F(InjectorTest, WithoutXineramaMovesAreDroppedSilentlyWhileKeysWork) {
    server_.reset();
    start({.xinerama = false});
    // The pointer must not move, and nothing is logged either.
    const Point before = client_->pointer();
    injector_->x11Move(0.5, 0.5);
    EXPECT_EQ(client_->pointer(), before);
    injector_->x11Key(65, true);
    ASSERT_EQ(client_->takeEvents().size(), 1u);
    EXPECT_TRUE(log_.empty());
}

TEST_F(InjectorTest, ATextIsNeverInterleavedWithOtherSessionsEvents) {
    const std::vector<xcb_keycode_t> free = client_->freeKeycodes();
    std::promise<void> typing;
    bool signalled = false;
    // A separate injector whose pause really sleeps, so the typing thread stays inside the text
    // for a while; it uses the fixture's server.
    X11Injector injector(X11Injector::Options{
        .display = server_->display(),
        .pause =
            [&](Clock::duration d) {
                // Only the first pause fulfils the promise, because calling set_value a second
                // time throws.
                if (!std::exchange(signalled, true)) {
                    typing.set_value();
                }
                std::this_thread::sleep_for(d);
            },
    });
    std::jthread typist([&] { injector.x11Type("abcdefgh"); });
    // By now the typist is inside the text, so the key press below has to wait its turn.
    typing.get_future().wait();
    injector.x11Key(65, true);  // waits for the whole text
    injector.x11Key(65, false);
    typist.join();

    auto events = client_->takeEvents();
    // Eight characters give sixteen events, followed by the key's press and release.
    ASSERT_EQ(events.size(), 18u) << describe(events);
    for (std::size_t i = 0; i < 16; ++i) {
        // Event i belongs to character i / 2, which uses free keycode i / 2 because at least eight
        // are spare.
        EXPECT_EQ(events[i].detail, free[i / 2]) << i;
    }
    // Key 65 arrives as keycode 38, after the whole text.
    EXPECT_EQ(events[16].detail, 38);
    EXPECT_EQ(events[17].detail, 38);
}

// No server: one line, then silence for five seconds, then another try.
TEST_F(InjectorTest, WithoutAServerLogsOnceThenWaitsFiveSecondsBeforeTryingAgain) {
    // The display number is kept and the server stopped, so the injector targets a display with
    // nothing on it.
    const int number = server_->displayNumber();
    client_.reset();
    server_.reset();
    X11Injector injector(X11Injector::Options{
        .display = ":" + std::to_string(number),
        .now = [this] { return now_; },
        .log = [this](std::string_view line) { log_.emplace_back(line); },
    });

    // The first event fails to open the display and logs once.
    injector.x11Key(65, true);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("X11 input: cannot open display \":" + std::to_string(number), 0), 0u)
        << log_[0];
    const auto failedAt = now_;
    // At 0, 1 and 4 seconds, and at 4999 ms below, every kind of event is dropped with no new try
    // and no log line.
    for (const auto later : {0s, 1s, 4s}) {
        now_ = failedAt + later;
        injector.x11Key(65, false);
        injector.x11Button(0, true);
        injector.x11Wheel(120);
        injector.x11Type("abc");
        injector.x11Move(0.5, 0.5);
    }
    now_ = failedAt + 4999ms;
    injector.x11Button(0, false);
    EXPECT_EQ(log_.size(), 1u);

    // Exactly five seconds after the failure, the next event tries again, fails and logs once
    // more.
    now_ = failedAt + 5s;
    injector.x11Key(65, true);
    EXPECT_EQ(log_.size(), 2u) << "the next event after five seconds tries again";

    // A server appears: the first event after the pause reaches it.
    auto server = Xvfb::start({.displayNumber = number});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    connectClient();
    // The last try was at 5 s, so at 9 s the wait still holds even though a server now runs; at 10
    // s the event gets through.
    now_ = failedAt + 9s;
    injector.x11Key(65, true);
    EXPECT_TRUE(client_->takeEvents().empty()) << "still within five seconds of the last try";
    now_ = failedAt + 10s;
    injector.x11Key(65, true);
    EXPECT_EQ(client_->takeEvents().size(), 1u);
    // Reconnecting adds no log line.
    EXPECT_EQ(log_.size(), 2u);
}

TEST_F(InjectorTest, AServerThatGoesAwayAndComesBackIsReconnected) {
    const int number = server_->displayNumber();
    // Two events confirm the connection works before the server is stopped.
    injector_->x11Key(65, true);
    injector_->x11Key(65, false);
    ASSERT_EQ(client_->takeEvents().size(), 2u);

    client_.reset();
    server_.reset();
    // The broken connection is reported and dropped (no SIGPIPE on the way),
    // the next event finds no server and starts the five-second pause.
    injector_->x11Key(65, true);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("X11 input: XTEST FakeInput: ", 0), 0u) << log_[0];
    // With the connection dropped, this event tries to open the display, which fails because no
    // server runs.
    injector_->x11Key(65, false);
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[1].rfind("X11 input: cannot open display", 0), 0u) << log_[1];

    auto server = Xvfb::start({.screen = "1920x1080x24", .displayNumber = number});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    connectClient();
    // The failed open started the five-second wait, and moving the clock 5 s on lets the next
    // event reconnect.
    now_ += 5s;
    injector_->x11Type("ok");
    const auto events = client_->takeEvents();
    // Two characters, each a press and a release, so the presses sit at 0 and 2.
    ASSERT_EQ(events.size(), 4u) << describe(events);
    EXPECT_EQ(events[0].keysym, 'o');
    EXPECT_EQ(events[2].keysym, 'k');
    EXPECT_EQ(log_.size(), 2u);
}

TEST_F(InjectorTest, AServerLostWhileTypingEndsTheTextAtOnce) {
    // The server goes away during the pause before the first key press.
    onPause_ = [this] {
        if (server_) {
            client_.reset();
            server_.reset();
        }
    };
    // The text has three characters, but typing stops at the first.
    injector_->x11Type("abc");
    // Press: the broken connection; release: no server to reconnect to. No
    // further pause, no attempt to give the keycode back.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{kTypePause});
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].rfind("X11 input: XTEST FakeInput: ", 0), 0u) << log_[0];
    EXPECT_EQ(log_[1].rfind("X11 input: cannot open display", 0), 0u) << log_[1];
}

}  // namespace
}  // namespace vorrelin::x11
