// The child-process facility the frame reader runs gst-launch-1.0 with
// (core/child_process): descriptor 3, descriptors that must not leak, the
// parent-death signal, and launch failures.

#include "core/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "rigs/process.h"

namespace vorrelin::core {
namespace {

// Runs argv to its end; its standard output and how it ended.
std::pair<std::string, std::expected<void, std::string>> run(ChildOptions options) {
    auto child = ChildProcess::launch(std::move(options));
    if (!child) {
        return {"", std::unexpected("launch failed: " + child.error())};
    }
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read((*child)->stdoutFd(), buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return {out, (*child)->wait()};
}

TEST(ChildProcess, GivesDescriptor3WithoutCloseOnExecAndNothingElse) {
    testing::TempDir dir;
    std::ofstream(dir / "three") << "third";
    const int opened = ::open((dir / "three").c_str(), O_RDONLY | O_CLOEXEC);
    const int elsewhere = ::fcntl(opened, F_DUPFD_CLOEXEC, 30);
    ::close(opened);
    ASSERT_GE(elsewhere, 30);
    // The same file as descriptor 3 itself. Whatever this program was given
    // there (test runners pass descriptors on) is put back afterwards.
    const int savedFlags = ::fcntl(3, F_GETFD);
    const int saved = savedFlags >= 0 ? ::fcntl(3, F_DUPFD_CLOEXEC, 40) : -1;
    const int atThree = ::dup3(elsewhere, 3, O_CLOEXEC);
    ASSERT_EQ(atThree, 3);
    // A descriptor somebody opened without O_CLOEXEC must not reach the child.
    const int stray = ::fcntl(atThree, F_DUPFD, 50);
    ASSERT_GE(stray, 50);

    // Moved to 3 by dup2, or already 3 with its flag cleared: read whole.
    for (int given : {elsewhere, atThree}) {
        ::lseek(given, 0, SEEK_SET);
        auto [out, ended] =
            run({.argv = {"sh", "-c", "cat <&3; echo; ls /proc/self/fd | sort -n | tr '\\n' ' '"},
                 .descriptor3 = given});
        EXPECT_TRUE(ended.has_value()) << ended.error();
        EXPECT_EQ(out.substr(0, out.find('\n')), "third") << "descriptor " << given;
        // ls itself holds one more: the directory it lists.
        EXPECT_EQ(out.substr(out.find('\n') + 1, 8), "0 1 2 3 ") << out;
        EXPECT_EQ(out.find(" " + std::to_string(stray) + " "), std::string::npos) << out;
    }
    ::close(stray);
    ::close(elsewhere);
    if (saved >= 0) {
        ::dup3(saved, 3, savedFlags & FD_CLOEXEC ? O_CLOEXEC : 0);
        ::close(saved);
    } else {
        ::close(3);
    }
}

TEST(ChildProcess, StandardInputIsTheNullDeviceAndStandardErrorGoesToTheSink) {
    std::mutex mu;
    std::string err;
    auto [out, ended] =
        run({.argv = {"sh", "-c", "readlink /proc/self/fd/0; echo oops >&2; exit 4"},
             .stderrSink = [&](std::span<const char> bytes) {
                 std::lock_guard lock(mu);
                 err.append(bytes.data(), bytes.size());
             }});
    EXPECT_EQ(out, "/dev/null\n");
    EXPECT_EQ(ended.error(), "exit status 4");
    std::lock_guard lock(mu);
    EXPECT_EQ(err, "oops\n");
}

TEST(ChildProcess, GetsSigtermWhenTheThreadThatStartedItEnds) {
    std::shared_ptr<ChildProcess> child;
    std::thread([&] {
        auto launched = ChildProcess::launch({.argv = {"sleep", "30"}});
        ASSERT_TRUE(launched.has_value()) << launched.error();
        child = *launched;
    }).join();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->wait().error(), "signal: terminated");
}

TEST(ChildProcess, ReportsWhyItCouldNotStart) {
    testing::TempDir dir;
    auto missing = ChildProcess::launch({.argv = {"vorrelin-no-such-program"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "launch vorrelin-no-such-program: not found in PATH");

    const auto broken = dir / "broken";
    std::ofstream(broken) << "#!/no/such/interpreter\n";
    std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
    auto failed = ChildProcess::launch({.argv = {broken.string()}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "launch " + broken.string() + ": No such file or directory");
}

TEST(ChildProcess, KillIsHarmlessOnceTheChildIsGone) {
    auto child = ChildProcess::launch({.argv = {"true"}});
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE((*child)->wait().has_value());
    (*child)->kill();
    EXPECT_TRUE((*child)->wait().has_value()) << "the same outcome again";
}

}  // namespace
}  // namespace vorrelin::core
