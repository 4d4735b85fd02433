/*
 * Tests Router through a harness that scripts the host and peer ID generators and numbers its
 * connections. Each receive returns RouterActions, which lists the messages to deliver to
 * connections and the connections to close. The tests cover which ID a register is granted,
 * replacing a host, routing between a host and its controller, dropping messages that may not
 * pass, closing, which connections count as claimed, and the shape of the random IDs.
 */
#include "server/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace vorrelin::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// IDs handed out in a scripted order, so collisions can be staged.
struct ScriptedIDs {
    // newHostID takes these from the front. peers counts up to give "peer1", "peer2", …
    std::deque<std::string> hostIDs;
    int peers = 0;
};

// A router with scripted IDs and helpers for the usual first steps.
class RouterHarness {
  public:
    // Both generators share ids_ through the shared_ptr, so the test can refill the queue after
    // the Router holds copies of the lambdas. ids_ is declared before router_, so it is
    // initialised first, as the captures require.
    RouterHarness()
        : ids_(std::make_shared<ScriptedIDs>()),
          router_(RouterSettings{
              .relays = {{{"turn:relay.example:3478"}, "user", "secret"}},
              .newHostID =
                  [ids = ids_] {
                      std::string id = ids->hostIDs.front();
                      ids->hostIDs.pop_front();
                      return id;
                  },
              .newPeerID = [ids = ids_] { return "peer" + std::to_string(++ids->peers); }}) {
        // Four scripted host IDs. The generators read the queue only when called, so filling it
        // after the Router is built is enough.
        ids_->hostIDs = {"900000001", "900000002", "900000003", "900000004"};
    }

    ConnectionId open() {
        ConnectionId id = next_++;
        router_.open(id, "127.0.0.1:" + std::to_string(40000 + id));
        return id;
    }

    // A host connection registered with this register message; returns the granted ID.
    std::pair<ConnectionId, std::string> registerHost(const std::string& registerMessage) {
        ConnectionId id = open();
        RouterActions actions = router_.receive(id, registerMessage);
        // The registered reply is the last delivery, because a "replaced" notice to an older
        // holder of the ID comes before it.
        EXPECT_EQ(actions.deliveries.back().to, id);
        auto registered = rendezvous::decodeSigMsg(actions.deliveries.back().message);
        EXPECT_EQ(registered->Type, "registered");
        return {id, registered->ID};
    }

    // A controller connected to hostID; its peer ID as the host saw it.
    std::pair<ConnectionId, std::string> connectController(const std::string& hostID) {
        ConnectionId id = open();
        // Exactly one delivery is expected, the connect forwarded to the host. Its "from" field is
        // the peer ID the controller was given.
        RouterActions actions = router_.receive(
            id, R"({"type":"connect","to":")" + hostID + R"(","password":"123456"})");
        EXPECT_EQ(actions.deliveries.size(), 1u);
        return {id, rendezvous::decodeSigMsg(actions.deliveries.at(0).message)->From};
    }

    std::shared_ptr<ScriptedIDs> ids_;
    Router router_;
    ConnectionId next_ = 1;
};

// Combines the gtest fixture with the harness, so TEST_F bodies call open and registerHost
// directly.
class RouterTest : public ::testing::Test, public RouterHarness {};

TEST_F(RouterTest, GrantsThePreferredIDOnlyWhenFreeOrHeldBySameKey) {
    struct Case {
        std::string name;
        std::string firstRegister;  // empty: nobody holds the ID
        bool firstStaysOnline;      // otherwise it goes offline before the second registers
        std::string secondRegister;
        std::string expectedID;
        bool firstReplaced;
    };
    // Two different 64-character keys.
    const std::string keyA = R"("key":")" + std::string(64, 'a') + R"(")";
    const std::string keyB = R"("key":")" + std::string(64, 'b') + R"(")";
    // The cases show the rules. A preferred ID is considered only if it has exactly nine digits.
    // An ID held online passes only to the same key, which replaces the holder. A keyed ID that
    // went offline stays reserved for its key. A keyless ID is freed once offline. Field names are
    // matched case-insensitively. Every other case gets the next scripted ID.
    const std::vector<Case> cases = {
        {"free", "", false, R"({"type":"register","id":"123456789"})", "123456789", false},
        {"free with key", "", false, R"({"type":"register","id":"123456789",)" + keyA + "}",
         "123456789", false},
        {"no preference", "", false, R"({"type":"register"})", "900000001", false},
        {"eight digits", "", false, R"({"type":"register","id":"12345678"})", "900000001", false},
        {"letter", "", false, R"({"type":"register","id":"12345678x"})", "900000001", false},
        {"held without key", R"({"type":"register","id":"123456789"})", true,
         R"({"type":"register","id":"123456789"})", "900000001", false},
        {"held without key, newcomer with key", R"({"type":"register","id":"123456789"})", true,
         R"({"type":"register","id":"123456789",)" + keyA + "}", "900000001", false},
        {"held, same key", R"({"type":"register","id":"123456789",)" + keyA + "}", true,
         R"({"type":"register","id":"123456789",)" + keyA + "}", "123456789", true},
        {"held, other key", R"({"type":"register","id":"123456789",)" + keyA + "}", true,
         R"({"type":"register","id":"123456789",)" + keyB + "}", "900000001", false},
        {"reserved, offline, no key", R"({"type":"register","id":"123456789",)" + keyA + "}", false,
         R"({"type":"register","id":"123456789"})", "900000001", false},
        {"reserved, offline, other key", R"({"type":"register","id":"123456789",)" + keyA + "}",
         false, R"({"type":"register","id":"123456789",)" + keyB + "}", "900000001", false},
        {"reserved, offline, same key", R"({"type":"register","id":"123456789",)" + keyA + "}",
         false, R"({"type":"register","id":"123456789",)" + keyA + "}", "123456789", false},
        {"keyless ID freed when offline", R"({"type":"register","id":"123456789"})", false,
         R"({"type":"register","id":"123456789",)" + keyB + "}", "123456789", false},
        {"key matched case-insensitively by name", "", false,
         R"({"TYPE":"register","Id":"123456789"})", "123456789", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case also resets the scripted IDs, so the fresh ID expected is
        // 900000001 each time.
        RouterHarness fresh;  // each case on an empty server
        ConnectionId first = 0;
        if (!c.firstRegister.empty()) {
            first = fresh.registerHost(c.firstRegister).first;
            if (!c.firstStaysOnline) {
                fresh.router_.close(first);
            }
        }
        ConnectionId second = fresh.open();
        RouterActions actions = fresh.router_.receive(second, c.secondRegister);
        std::vector<Delivery> expected;
        if (c.firstReplaced) {
            // Replacing sends "replaced" to the old connection before "registered" to the new one,
            // and closes the old one.
            expected.push_back({first, R"({"type":"replaced"})"});
        }
        expected.push_back({second, R"({"type":"registered","id":")" + c.expectedID + R"("})"});
        EXPECT_EQ(actions.deliveries, expected);
        EXPECT_EQ(actions.closes,
                  c.firstReplaced ? std::vector{first} : std::vector<ConnectionId>{});
    }
}

TEST_F(RouterTest, FreshIDsAvoidIDsOnlineOrReserved) {
    const std::string key = R"("key":")" + std::string(64, 'c') + R"(")";
    registerHost(R"({"type":"register","id":"900000001"})");  // online
    auto reserved = registerHost(R"({"type":"register","id":"900000002",)" + key + "}");
    router_.close(reserved.first);  // offline, but reserved for its key
    // 900000001 and 900000002 are taken from the queue but refused, one online and one reserved,
    // so the generator is called again until it yields 900000003.
    EXPECT_EQ(registerHost(R"({"type":"register"})").second, "900000003");
}

TEST_F(RouterTest, ReplacedConnectionIsIgnoredAndItsCloseKeepsTheNewHost) {
    const std::string reg = R"({"type":"register","id":"123456789","key":"k"})";
    auto [older, id] = registerHost(reg);
    auto [newer, sameID] = registerHost(reg);
    ASSERT_EQ(sameID, id);
    // The controller connects after the replacement, so it is paired with the newer connection.
    auto [controller, peer] = connectController(id);
    // The replaced connection can no longer speak for the ID...
    EXPECT_THAT(
        router_.receive(older, R"({"type":"offer","to":")" + peer + R"(","data":{}})").deliveries,
        IsEmpty());
    // ...and its end does not take the ID from the newer one.
    router_.close(older);
    // An answer without "to" goes to the controller's paired host, which is now the newer
    // connection.
    EXPECT_THAT(router_.receive(controller, R"({"type":"answer","data":{"sdp":"x"}})").deliveries,
                ElementsAre(Delivery{
                    newer, R"({"type":"answer","from":")" + peer + R"(","data":{"sdp":"x"}})"}));
}

TEST_F(RouterTest, RoutesSignallingBothWaysBetweenAControllerAndItsHost) {
    auto [host, id] = registerHost(R"({"type":"register","id":"123456789"})");
    ConnectionId controller = open();

    RouterActions connect =
        router_.receive(controller, R"({"type":"connect","to":"123456789","password":"042917"})");
    // The host receives the password, the controller's new peer ID as "from", and the relays from
    // RouterSettings as an "ice" list. The "to" field is removed.
    EXPECT_THAT(
        connect.deliveries,
        ElementsAre(Delivery{host, R"({"type":"connect","password":"042917","from":"peer1",)"
                                   R"("ice":[{"urls":["turn:relay.example:3478"],)"
                                   R"("username":"user","credential":"secret"}]})"}));

    struct Step {
        ConnectionId from;
        std::string sent;
        ConnectionId to;
        std::string delivered;
    };
    // Host messages name the peer in "to" and arrive with "from" set to the host ID. Controller
    // messages arrive with "from" set to the peer ID; "to" is optional for them and, if present,
    // names their host.
    const std::vector<Step> steps = {
        {host, R"({"type":"offer","to":"peer1","data":{"type":"offer","sdp":"v=0"}})", controller,
         R"({"type":"offer","from":"123456789","data":{"type":"offer","sdp":"v=0"}})"},
        {host, R"({"type":"ice","to":"peer1","data":{"candidate":"candidate:1","sdpMid":""}})",
         controller,
         R"({"type":"ice","from":"123456789","data":{"candidate":"candidate:1","sdpMid":""}})"},
        {host, R"({"type":"error","to":"peer1","error":"wrong password"})", controller,
         R"({"type":"error","from":"123456789","error":"wrong password"})"},
        {controller, R"({"type":"answer","data":{"type":"answer","sdp":"v=0"}})", host,
         R"({"type":"answer","from":"peer1","data":{"type":"answer","sdp":"v=0"}})"},
        {controller, R"({"type":"ice","to":"123456789","data":{"candidate":"candidate:2"}})", host,
         R"({"type":"ice","from":"peer1","data":{"candidate":"candidate:2"}})"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sent);
        EXPECT_THAT(router_.receive(step.from, step.sent).deliveries,
                    ElementsAre(Delivery{step.to, step.delivered}));
    }
}

TEST_F(RouterTest, NobodyReachesAPeerItIsNotPairedWith) {
    auto [hostA, idA] = registerHost(R"({"type":"register","id":"111111111"})");
    auto [hostB, idB] = registerHost(R"({"type":"register","id":"222222222"})");
    auto [controllerA, peerA] = connectController(idA);
    ConnectionId stranger = open();

    const std::vector<std::pair<ConnectionId, std::string>> dropped = {
        // another host addressing A's controller
        {hostB, R"({"type":"offer","to":")" + peerA + R"(","data":{}})"},
        // a controller naming a host it did not connect to
        {controllerA, R"({"type":"answer","to":"222222222","data":{}})"},
        // signalling before any "connect"
        {stranger, R"({"type":"answer","to":"111111111","data":{}})"},
        {stranger, R"({"type":"ice","to":"111111111","data":{}})"},
        // host types from a controller and controller types from a host
        {controllerA, R"({"type":"offer","to":"111111111","data":{}})"},
        {hostA, R"({"type":"answer","to":")" + peerA + R"(","data":{}})"},
        {hostA, R"({"type":"connect","to":"222222222"})"},
        {hostA, R"({"type":"register","id":"333333333"})"},
        // signalling without a payload
        {hostA, R"({"type":"offer","to":")" + peerA + R"("})"},
        {controllerA, R"({"type":"ice"})"},
        // unknown peer, unknown type
        {hostA, R"({"type":"offer","to":"nobody","data":{}})"},
        {controllerA, R"({"type":"chat","data":{}})"},
        // not a readable message
        {controllerA, "not json"},
        {controllerA, R"(["answer"])"},
        {controllerA, R"({"type":7,"data":{}})"},
        {hostA, R"({"type":"offer","to":{"id":1},"data":{}})"},
    };
    // Each is dropped silently: no delivery and no close.
    for (const auto& [from, text] : dropped) {
        SCOPED_TRACE(text);
        RouterActions actions = router_.receive(from, text);
        EXPECT_THAT(actions.deliveries, IsEmpty());
        EXPECT_THAT(actions.closes, IsEmpty());
    }
}

TEST_F(RouterTest, UnknownIDIsAnsweredAndLeavesTheControllerUnclaimed) {
    ConnectionId controller = open();
    RouterActions actions =
        router_.receive(controller, R"({"type":"connect","to":"999999999","password":"1"})");
    // Only the asking controller is told; no connection is closed.
    EXPECT_THAT(actions.deliveries,
                ElementsAre(Delivery{controller, R"({"type":"error","error":"unknown ID"})"}));
    EXPECT_TRUE(router_.unclaimed(controller));
}

TEST_F(RouterTest, ANewConnectRetiresTheEarlierPeerID) {
    auto [host, id] = registerHost(R"({"type":"register","id":"123456789"})");
    auto [controller, firstPeer] = connectController(id);
    // A second connect, here with a different password, gets a new peer ID, and the earlier one
    // stops routing.
    RouterActions again =
        router_.receive(controller, R"({"type":"connect","to":"123456789","password":"2"})");
    ASSERT_EQ(again.deliveries.size(), 1u);
    const std::string secondPeer = rendezvous::decodeSigMsg(again.deliveries[0].message)->From;
    EXPECT_NE(secondPeer, firstPeer);
    EXPECT_THAT(
        router_.receive(host, R"({"type":"ice","to":")" + firstPeer + R"(","data":{}})").deliveries,
        IsEmpty());
    EXPECT_THAT(
        router_.receive(host, R"({"type":"ice","to":")" + secondPeer + R"(","data":{}})")
            .deliveries,
        ElementsAre(Delivery{controller, R"({"type":"ice","from":"123456789","data":{}})"}));
}

TEST_F(RouterTest, ClosingReleasesPeersAndHosts) {
    const std::string reg = R"({"type":"register","id":"123456789","key":"k"})";
    auto [host, id] = registerHost(reg);
    auto [controller, peer] = connectController(id);

    router_.close(controller);
    // Closing the controller frees its peer ID, so the host's message addressed to it goes
    // nowhere.
    EXPECT_THAT(
        router_.receive(host, R"({"type":"ice","to":")" + peer + R"(","data":{}})").deliveries,
        IsEmpty());

    auto [controller2, peer2] = connectController(id);
    router_.close(host);
    // While the host is offline, the controller's signalling is dropped but the controller stays
    // tied to the ID, which key "k" reserves for the returning host.
    EXPECT_THAT(router_.receive(controller2, R"({"type":"ice","data":{}})").deliveries, IsEmpty());
    // The host comes back under its ID: the controller's signalling reaches it again.
    auto [host2, sameID] = registerHost(reg);
    ASSERT_EQ(sameID, id);
    EXPECT_THAT(
        router_.receive(controller2, R"({"type":"ice","data":{}})").deliveries,
        ElementsAre(Delivery{host2, R"({"type":"ice","from":")" + peer2 + R"(","data":{}})"}));
}

TEST_F(RouterTest, OnlyRegisteredHostsAndPairedControllersAreClaimed) {
    ConnectionId idle = open();
    EXPECT_TRUE(router_.unclaimed(idle));
    // A message of an unknown type does not claim the connection.
    router_.receive(idle, R"({"type":"hello"})");
    EXPECT_TRUE(router_.unclaimed(idle));
    auto [host, id] = registerHost(R"({"type":"register"})");
    EXPECT_FALSE(router_.unclaimed(host));
    auto [controller, peer] = connectController(id);
    EXPECT_FALSE(router_.unclaimed(controller));
    router_.close(controller);
    // A closed connection is no longer tracked, so it is not reported as unclaimed.
    EXPECT_FALSE(router_.unclaimed(controller));  // gone, nothing left to close
}

TEST(RandomIDs, HostIDsAreNineDigitsAndPeerIDsDiffer) {
    // Samples 100 host IDs for length and digits. The peer ID check compares just two random
    // draws.
    for (int i = 0; i < 100; ++i) {
        std::string id = randomHostID();
        ASSERT_EQ(id.size(), 9u);
        ASSERT_TRUE(std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; })) << id;
    }
    EXPECT_NE(randomPeerID(), randomPeerID());
}

}  // namespace
}  // namespace vorrelin::server
