// The pure pieces of the portal session: handle tokens and request paths,
// the token file, and the reading of the portal's stream list.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/child_process.h"
#include "desktop/backend_choice.h"
#include "desktop/frame_source.h"
#include "rigs/process.h"
#include "wayland/portal_request.h"
#include "wayland/screen_session.h"
#include "wayland/screen_state.h"
#include "wayland/startup.h"
#include "wayland/token_file.h"

namespace vorrelin::wayland {
namespace {

// The pattern requires the literal prefix followed by exactly 16 lowercase hex digits, so an
// uppercase digit or a 15- or 17-digit tail fails; the second call only has to differ from the
// first.
TEST(Token, IsKvxAnd16LowerHexDigitsFreshEachTime) {
    const std::string a = token();
    const std::string b = token();
    EXPECT_TRUE(std::regex_match(a, std::regex("kvx[0-9a-f]{16}"))) << a;
    EXPECT_NE(a, b);
}

// The sender part drops just one leading colon and turns every dot into an underscore, so ":1.42"
// becomes "1_42", a name without a colon keeps its text, and "::1.2" keeps its second colon as
// ":1_2".
TEST(ExpectedRequestPath, BuildsTheSenderPartFromTheUniqueName) {
    EXPECT_EQ(expectedRequestPath(":1.42", "kvx0123456789abcdef"),
              "/org/freedesktop/portal/desktop/request/1_42/kvx0123456789abcdef");
    EXPECT_EQ(expectedRequestPath("a.b.c", "t"), "/org/freedesktop/portal/desktop/request/a_b_c/t");
    EXPECT_EQ(expectedRequestPath("::1.2", "t"), "/org/freedesktop/portal/desktop/request/:1_2/t");
}

// Each test gets its own temporary directory, so the token file at its fixed name starts absent
// every time.
class TokenFile : public ::testing::Test {
  protected:
    // Binary mode with truncation writes the bytes exactly, so cases with carriage returns or no
    // trailing newline reach the reader unchanged.
    void write(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    std::string content() {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    testing::TempDir dir;
    std::string path = (dir / "portal-token").string();
};

// Whitespace of any kind is trimmed from both ends while inner spaces stay; a 512-character token
// is kept but a 513-character one gives "", which marks the length limit's edge.
TEST_F(TokenFile, ReadTrimsAndRefusesWhatIsTooLongOrUnreadable) {
    struct Case {
        std::string content;
        std::string token;
    };
    const Case cases[] = {
        {"abc\n", "abc"},
        {" \t\r\nabc def\n\n", "abc def"},
        {std::string(512, 'x') + "\n", std::string(512, 'x')},
        {"\n" + std::string(513, 'x') + "\n", ""},
        {"   \n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        write(c.content);
        // The size is printed because several cases would otherwise look alike in a failure
        // message.
        EXPECT_EQ(readPortalToken(path), c.token) << c.content.size() << " bytes";
    }
    // A missing file, a directory and an empty path all give "" rather than an error.
    EXPECT_EQ(readPortalToken((dir / "missing").string()), "");
    EXPECT_EQ(readPortalToken(dir.path().string()), "");  // a directory
    EXPECT_EQ(readPortalToken(""), "");
}

TEST_F(TokenFile, WriteStoresTheTokenExactlyThroughAPrivateTemporaryTwin) {
    write("old");
    // The write goes by way of path + ".tmp"; afterwards that twin must be gone and the file holds
    // the argument exactly, trailing newline included.
    writePortalToken("new token\n", path);
    EXPECT_EQ(content(), "new token\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits, so only owner read and write may remain.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TokenFile, WriteFailuresLeaveTheOldFileAndAreSilent) {
    write("old");
    // The temporary twin cannot be made: a directory stands in its place.
    std::filesystem::create_directory(path + ".tmp");
    writePortalToken("new", path);
    EXPECT_EQ(content(), "old");
    // Nor in a directory that does not exist; and no path, no file.
    writePortalToken("new", (dir / "no/such/dir/token").string());
    writePortalToken("new", "");
    // The writer creates no parent directories, so nothing appears under the temporary directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

// The path set here becomes the default for both calls without an argument; it is cleared at the
// end so later tests see no default, and with none the read gives "".
TEST_F(TokenFile, ThePathFromStartUpIsTheDefault) {
    setPortalTokenPath(path);
    writePortalToken("from the option");
    EXPECT_EQ(readPortalToken(), "from the option");
    setPortalTokenPath("");
    EXPECT_EQ(readPortalToken(), "");
}

// Values as they would be read from the bus.
BusValue u(std::uint32_t v) {
    return {"u", v};
}
BusValue i(std::int32_t v) {
    return {"i", v};
}
BusValue s(std::string v) {
    return {"s", std::move(v)};
}
// A BusValue pairs a D-Bus signature with its members, so the helpers below build nested values by
// hand just as the bus would deliver them.
BusValue container(std::string signature, std::vector<BusValue> members) {
    return {std::move(signature), std::move(members)};
}
// Each entry becomes a "{sv}" pair whose value is wrapped in a "v" variant, matching an a{sv}
// dictionary read off the bus.
BusValue dict(std::vector<std::pair<std::string, BusValue>> entries) {
    std::vector<BusValue> members;
    for (auto& [key, value] : entries) {
        members.push_back(container("{sv}", {s(key), container("v", {std::move(value)})}));
    }
    return container("a{sv}", std::move(members));
}
// The struct signature is built from its members, so i and i give "(ii)" and u and i give "(ui)".
BusValue size(BusValue w, BusValue h) {
    return container("(" + w.signature + h.signature + ")", {std::move(w), std::move(h)});
}
BusValue streams(std::vector<BusValue> structs, std::string signature = "a(ua{sv})") {
    return container(std::move(signature), std::move(structs));
}
BusValue stream(BusValue node, BusValue properties) {
    return container("(" + node.signature + properties.signature + ")",
                     {std::move(node), std::move(properties)});
}

TEST(FirstStream, ReadsNodeAndSizeOrSaysWhatIsWrong) {
    struct Case {
        const char* name;
        std::optional<BusValue> streams;
        std::expected<StreamGeometry, std::string> want;
    };
    // Only the first struct is read; its node must be unsigned, and the size members must be
    // signed 32-bit or they count as 0, so (ui) gives width 0 and height 480; a stream list that
    // is absent or has the wrong shape gives "no screen stream", and a node of the wrong type
    // gives "bad stream".
    const Case cases[] = {
        {"node and size", streams({stream(u(57), dict({{"size", size(i(1920), i(1080))}}))}),
         StreamGeometry{57, 1920, 1080}},
        {"further streams ignored",
         streams({stream(u(5), dict({})), stream(u(6), dict({{"size", size(i(1), i(1))}}))}),
         StreamGeometry{5, 0, 0}},
        {"no size", streams({stream(u(57), dict({{"position", size(i(0), i(0))}}))}),
         StreamGeometry{57, 0, 0}},
        {"size members of another type count as 0",
         streams({stream(u(57), dict({{"size", size(u(640), i(480))}}))}),
         StreamGeometry{57, 0, 480}},
        {"size with three members",
         streams({stream(u(57), dict({{"size", container("(iii)", {i(1), i(2), i(3)})}}))}),
         StreamGeometry{57, 0, 0}},
        {"properties not a dictionary", streams({stream(u(57), s("x"))}, "a(us)"),
         StreamGeometry{57, 0, 0}},
        {"absent", std::nullopt, std::unexpected("Start: no screen stream")},
        {"not an array", s("streams"), std::unexpected("Start: no screen stream")},
        {"array of something else", container("au", {u(1)}),
         std::unexpected("Start: no screen stream")},
        {"empty", streams({}), std::unexpected("Start: no screen stream")},
        {"one member", streams({container("(u)", {u(57)})}, "a(u)"),
         std::unexpected("Start: no screen stream")},
        {"node of the wrong type", streams({stream(s("57"), dict({}))}, "a(sa{sv})"),
         std::unexpected("Start: bad stream")},
        {"signed node", streams({stream(i(57), dict({}))}, "a(ia{sv})"),
         std::unexpected("Start: bad stream")},
    };
    for (const auto& c : cases) {
        // A null pointer stands for a reply that has no streams entry at all.
        auto got = firstStream(c.streams ? &*c.streams : nullptr);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->node, c.want->node) << c.name;
            EXPECT_EQ(got->width, c.want->width) << c.name;
            EXPECT_EQ(got->height, c.want->height) << c.name;
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.name;
        }
    }
}

// Every field is set so the test can show which ones stop clears and which ones it keeps.
TEST(WlScreenStop, TakesOutTheSessionAndLeavesTheRest) {
    wlScreen screen;
    auto child = core::ChildProcess::launch({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    {
        // The fields are set under the same mutex that is held when they are read after stop.
        std::lock_guard lock(screen.mu);
        screen.running = true;
        screen.refused = true;
        screen.starting = true;
        screen.session = "/org/freedesktop/portal/desktop/session/1_2/x";
        screen.node = 57;
        screen.width = 1920;
        screen.height = 1080;
        screen.pointer = true;
        screen.frame = std::make_shared<const std::vector<std::uint8_t>>(3, 0xff);
        screen.gst = *child;
    }
    screen.stop();
    // The child ends by SIGKILL, so stop kills the pipeline process and does not wait for it to
    // exit by itself.
    EXPECT_EQ((*child)->wait().error(), "signal: killed");
    // A second call must be harmless once the session, frame and process handle are already
    // cleared.
    screen.stop();  // finds nothing left to tear down
    std::lock_guard lock(screen.mu);
    EXPECT_FALSE(screen.running);
    EXPECT_EQ(screen.frame, nullptr);
    EXPECT_EQ(screen.gst, nullptr);
    EXPECT_EQ(screen.session, "");
    EXPECT_TRUE(screen.refused);
    EXPECT_TRUE(screen.starting);
    EXPECT_EQ(screen.node, 57u);
    EXPECT_EQ(screen.width, 1920);
    EXPECT_EQ(screen.height, 1080);
    EXPECT_TRUE(screen.pointer);
}

TEST(WlScreenOpen, NamesTheSessionBusWhenThereIsNone) {
    // The value is copied into a string before setenv, since setenv may invalidate the pointer
    // that getenv returned.
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorrelin/bus", 1);
    wlScreen screen;
    auto opened = screen.open();
    // The variable is restored before the assertions, so a failing ASSERT cannot leave the bogus
    // address in place for later tests.
    if (saved != nullptr) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with("session bus: ")) << opened.error();
    std::lock_guard lock(screen.mu);
    // A failed open leaves no connection behind.
    EXPECT_EQ(screen.conn, nullptr);
}

// The test assumes a session that is not running Wayland; after init is given a hook that returns
// 0, grabFrame still reports that there is no frame source.
TEST(StartUpHook, ChangesNothingUnderX11) {
    ASSERT_FALSE(desktop::useWayland());
    init([] { return std::size_t{0}; });
    auto frame = desktop::grabFrame();
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), "no frame source");
}

}  // namespace
}  // namespace vorrelin::wayland
