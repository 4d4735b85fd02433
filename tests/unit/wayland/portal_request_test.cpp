// portalRequest against the fake portal on a private bus: which Response
// counts as the answer, what the codes mean, the deadline, and a connection
// closed under a waiting request.

#include "wayland/portal_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rigs/wayland/wayland_rig.h"

namespace vorrelin::wayland {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::WaylandRig;

// Interface and member in one name, the form portalRequest takes.
constexpr auto kCreate = "org.freedesktop.portal.RemoteDesktop.CreateSession";

// One rig for the whole suite: a private bus with the fake portal and no PipeWire. Each test
// clears the portal's call log and opens its own session-bus connection.
class PortalRequest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto started = WaylandRig::start({.pipewire = false});
        ASSERT_TRUE(started.has_value()) << started.error();
        rig = std::move(*started);
    }
    static void TearDownTestSuite() { rig.reset(); }

    PortalRequest() {
        rig->resetPortalCalls();
        auto opened = BusConnection::openSessionBus();
        EXPECT_TRUE(opened.has_value()) << opened.error();
        if (opened) {
            conn = *opened;
        }
    }

    // CreateSession with the given behaviour; the deadline is short so that
    // unanswered requests end quickly.
    std::expected<PortalResults, std::string> create(json behaviour, BusOptions options = {},
                                                     std::chrono::milliseconds answerTime = 2s) {
        // CreateSession's behaviour is replaced before each call, so cases run in a loop do not
        // carry over.
        rig->configurePortal({{"CreateSession", std::move(behaviour)}});
        return portalRequest(*conn, kCreate, std::move(options), {}, answerTime);
    }

    // static inline so the suite-wide hooks and every test share one rig.
    static inline std::unique_ptr<WaylandRig> rig;
    std::shared_ptr<BusConnection> conn;
};

// One signal for the fake portal to emit: "on" names the path, as the cases show "handle" for the
// handle the call returned, "expected" for the path built from the token, anything else an
// unrelated one.
json response(json body, std::string on = "handle", std::string member = "Response") {
    return {{"on", on}, {"member", member}, {"body", std::move(body)}};
}

// Code 0 and a dictionary holding answer="yes": the body of an accepted Response.
const json kOkResults = json::array(
    {json::array({"u", 0}), json::array({"a{sv}", {{"answer", json::array({"s", "yes"})}}})});

TEST_F(PortalRequest, SendsTheCallWithAFreshHandleTokenAndReturnsTheResults) {
    // The caller's handle_token is replaced, while the other option passes through.
    auto first = create({{"responses", {response(kOkResults)}}},
                        {{"handle_token", sdbus::Variant(std::string("caller's"))},
                         {"other", sdbus::Variant(std::uint32_t{7})}});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(asString(lookup(&**first, "answer")), "yes");
    auto second = create({{"responses", {response(kOkResults)}}});
    ASSERT_TRUE(second.has_value()) << second.error();

    auto calls = rig->callsOf("CreateSession");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["interface"], "org.freedesktop.portal.RemoteDesktop");
    EXPECT_EQ(calls[0]["path"], "/org/freedesktop/portal/desktop");
    EXPECT_EQ(calls[0]["signature"], "a{sv}");
    EXPECT_EQ(calls[0]["no_reply"], false);
    const json& options = calls[0]["args"][0][1];
    EXPECT_EQ(options["other"], json::array({"u", 7}));
    // Each call gets a new token: "kvx" followed by more characters, 19 in all.
    const auto firstToken = options["handle_token"][1].get<std::string>();
    const auto secondToken = calls[1]["args"][0][1]["handle_token"][1].get<std::string>();
    EXPECT_TRUE(firstToken.starts_with("kvx")) << firstToken;
    EXPECT_EQ(firstToken.size(), 19u);
    EXPECT_NE(firstToken, secondToken);
}

// The answer is the first Response with at least two values on the returned handle or on the
// expected path, broadcast or not. Code 0 gives results, code 1 the refusal text, other codes
// their number, and a failed call its error name and message; a non-u code counts as 0, and code 0
// without a dictionary succeeds with no results.
TEST_F(PortalRequest, TellsTheAnswerFromOtherSignals) {
    struct Case {
        const char* name;
        json behaviour;
        std::expected<bool, std::string> want;  // true: results, false: none
    };
    const Case cases[] = {
        {"Response on the returned handle that differs from the expected path",
         {{"handle", "other"}, {"responses", {response(kOkResults, "handle")}}},
         true},
        {"other member first, then the answer",
         {{"responses", {response(kOkResults, "expected", "Other"), response(kOkResults)}}},
         true},
        {"Response on an unrelated path first, then the answer",
         {{"responses", {response(kOkResults, "unrelated"), response(kOkResults)}}},
         true},
        {"Response on the expected path while the handle differs",
         {{"handle", "other"}, {"responses", {response(kOkResults, "expected")}}},
         true},
        {"fewer than two values first, then the answer",
         {{"responses", {response(json::array({json::array({"u", 0})})), response(kOkResults)}}},
         true},
        {"a first value that is not a u counts as 0",
         {{"responses", {response(json::array({json::array({"i", 1}), kOkResults[1]}))}}},
         true},
        {"code 0 without a dictionary",
         {{"responses", {response(json::array({json::array({"u", 0}), json::array({"s", "x"})}))}}},
         false},
        {"code 1",
         {{"responses", {response(json::array({json::array({"u", 1}), kOkResults[1]}))}}},
         std::unexpected("the person at this computer did not agree")},
        {"code 2",
         {{"responses", {response(json::array({json::array({"u", 2}), kOkResults[1]}))}}},
         std::unexpected("portal answered 2")},
        {"broadcast Response on the expected path",
         {{"responses", {{{"on", "expected"}, {"broadcast", true}, {"body", kOkResults}}}}},
         true},
        {"the method itself fails",
         {{"error", "org.freedesktop.DBus.Error.AccessDenied"}},
         std::unexpected("org.freedesktop.DBus.Error.AccessDenied: refused by the scenario")},
    };
    // All cases share one connection; no Close afterwards shows no request reached its deadline.
    for (const auto& c : cases) {
        auto got = create(c.behaviour);
        ASSERT_EQ(got.has_value(), c.want.has_value())
            << c.name << ": " << (got ? std::string("success") : got.error());
        if (got) {
            EXPECT_EQ(got->has_value(), *c.want) << c.name;
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.name;
        }
    }
    EXPECT_TRUE(rig->callsOf("Close").empty()) << "every request was answered";
}

// A 500 ms deadline with only non-answers: the request fails no earlier than that, and Close goes
// without arguments to the handle the portal returned, not the expected path.
TEST_F(PortalRequest, ClosesTheRequestWhenNobodyAnswersInTime) {
    // Only signals that are not the answer arrive: the deadline holds.
    const auto began = std::chrono::steady_clock::now();
    auto got =
        create({{"handle", "other"},
                {"responses",
                 {response(kOkResults, "expected", "Other"), response(kOkResults, "unrelated"),
                  response(json::array({json::array({"u", 0})}))}}},
               {}, 500ms);
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "no answer from the portal");
    EXPECT_GE(waited, 500ms);
    auto closes = rig->callsOf("Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["interface"], "org.freedesktop.portal.Request");
    EXPECT_EQ(closes[0]["path"], expectedRequestPath(conn->uniqueName(), "other"))
        << "on the returned request handle";
    EXPECT_EQ(closes[0]["signature"], "");
}

TEST_F(PortalRequest, EndsPromptlyWhenTheConnectionIsClosedUnderIt) {
    // No Response ever comes, so only closing the connection can end the wait.
    rig->configurePortal({{"CreateSession", {{"responses", json::array()}}}});
    // Closes the connection 100 ms after the portal has seen the call, so the request is already
    // waiting.
    std::thread closer([this] {
        rig->waitForCalls("CreateSession", 1, 5s);
        std::this_thread::sleep_for(100ms);
        conn->close();
    });
    const auto began = std::chrono::steady_clock::now();
    auto got = portalRequest(*conn, kCreate, {});
    closer.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "connection closed");
    // Well under the 5 s the closer waits at most, and no Close is sent over the closed
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(rig->callsOf("Close").empty());
}

TEST_F(PortalRequest, RefusesAReplyThatIsNotOneObjectPath) {
    // With the default behaviour this method's reply is not a single object path, and
    // portalRequest fails on that.
    rig->configurePortal({});
    auto got = portalRequest(*conn, "org.freedesktop.portal.RemoteDesktop.NotifyPointerButton", {},
                             {}, 1s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "reply is not one object path");
}

}  // namespace
}  // namespace vorrelin::wayland
