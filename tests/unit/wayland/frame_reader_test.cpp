// The GStreamer frame reader against stand-in gst-launch-1.0 scripts placed
// first on PATH: what the child is given, what comes back, and when the
// second pipeline, the notification and the stop happen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rigs/process.h"
#include "rigs/rtc/output_capture.h"
#include "wayland/screen_state.h"

namespace vorrelin::wayland {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::NotifyRecorder;
using testing::TempDir;

// Upper bound for every polling wait in this file, so a reader that never ends fails the test
// instead of hanging it.
constexpr auto kWait = 10s;
// The notify-send call the reader must make when it gives up, in the form NotifyRecorder records
// it; recorded calls are compared to it whole, so title and body must match exactly.
const std::string kGstNotice = NotifyRecorder::record(
    "Vorrelin",
    "Nie mogę odczytać obrazu ekranu (GStreamer z obsługą PipeWire). Zainstaluj pakiety "
    "gstreamer1.0-tools i gstreamer1.0-pipewire.");

// Arguments expected for the first run: the PipeWire descriptor as fd 3 and node 57 as passed to
// stream, videorate dropping frames down to at most 10 per second, JPEG at quality 45, multipart
// parts with the boundary kvxklatka, all written to the child's stdout.
const std::vector<std::string> kFirstPipeline{"-q",
                                              "pipewiresrc",
                                              "fd=3",
                                              "path=57",
                                              "!",
                                              "videorate",
                                              "drop-only=true",
                                              "max-rate=10",
                                              "!",
                                              "videoconvert",
                                              "!",
                                              "jpegenc",
                                              "quality=45",
                                              "!",
                                              "multipartmux",
                                              "boundary=kvxklatka",
                                              "!",
                                              "fdsink",
                                              "fd=1"};
const std::vector<std::string> kSecondPipeline{"-q",
                                               "pipewiresrc",
                                               "fd=3",
                                               "path=57",
                                               "!",
                                               "videoconvert",
                                               "!",
                                               "jpegenc",
                                               "quality=45",
                                               "!",
                                               "multipartmux",
                                               "boundary=kvxklatka",
                                               "!",
                                               "fdsink",
                                               "fd=1"};

// A file that does not exist gives an empty vector, since getline fails at once on the unopened
// stream; runs() relies on this to report 0 before any launch.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Binary mode keeps trailing newlines and exact bytes for comparison.
std::string text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string frameText() {
    std::lock_guard lock(wl.mu);
    return wl.frame ? std::string(wl.frame->begin(), wl.frame->end()) : std::string("<none>");
}

// Polls every 10 ms; the condition is tested first, so one already true returns true even past the
// deadline, and false comes only after a check made past it.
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

class FrameReader : public ::testing::Test {
  protected:
    FrameReader() {
        // The stand-ins come first on PATH, before the recording notify-send.
        savedPath_ = std::getenv("PATH");
        ::setenv("PATH", (bin.path().string() + ":" + savedPath_).c_str(), 1);
        std::ofstream(dir / "pipewire") << "the portal's PipeWire socket";
        {
            // Set under wl.mu as for the reader's own threads; tests later check that the reader
            // set refused or that stop cleared running.
            std::lock_guard lock(wl.mu);
            wl.running = true;
            wl.refused = false;
        }
    }
    // Order matters: stop ends any reader still running, and only once wl.tasks is zero are the
    // flags reset, so no task writes to wl afterwards; PATH goes back last.
    ~FrameReader() override {
        wl.stop();
        EXPECT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }));
        std::lock_guard lock(wl.mu);
        wl.running = wl.starting = wl.refused = false;
        ::setenv("PATH", savedPath_.c_str(), 1);
    }

    // A stand-in gst-launch-1.0: the shell body, with $RUN the number of the
    // run (1, 2, ...) and $DIR the test's directory.
    void standIn(const std::string& body) {
        const auto script = bin / "gst-launch-1.0";
        // Each run appends a line to runs and takes the line count as RUN, so the first launch
        // sees 1 and the second 2.
        std::ofstream(script) << "#!/bin/sh\nDIR='" << dir.path().string() << "'\n"
                              << "echo x >> \"$DIR/runs\"\nRUN=$(wc -l < \"$DIR/runs\")\n"
                              << body << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // A fresh read-only descriptor each call; adopt_fd gives ownership to the UnixFd, which closes
    // it when destroyed.
    sdbus::UnixFd pipewireFile() {
        int fd = ::open((dir / "pipewire").c_str(), O_RDONLY | O_CLOEXEC);
        return sdbus::UnixFd(fd, sdbus::adopt_fd);
    }

    std::size_t runs() { return lines(dir / "runs").size(); }
    // Where the recording notify-send is: nothing else is there.
    std::string notifyDir() const { return savedPath_.substr(0, savedPath_.find(':')); }

    // Members are built before the constructor body runs, so the PATH saved there already begins
    // with the recorder's directory, which notifyDir takes back out.
    NotifyRecorder notifications;
    TempDir dir;
    TempDir bin;
    FdCapture log{STDERR_FILENO};

  private:
    std::string savedPath_;
};

TEST_F(FrameReader, RunGstHandsTheChildItsDescriptorAndReadsItsImages) {
    standIn(R"(
printf '%s\n' "$@" > "$DIR/args"
readlink /proc/self/fd/0 > "$DIR/stdin"
cat <&3 > "$DIR/fd3"
printf -- '--kvxklatka\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n'
printf -- '--kvxklatka\r\nContent-Length: 2\r\n\r\nxy\r\n'
head -c 5000 /dev/zero | tr '\0' 'e' >&2
exit 3)");
    auto file = pipewireFile();
    // runGst joins the reader's end reason and the child's exit as "reason / exit", adding the
    // child's stderr after ": ".
    const std::string error = wl.runGst(file.get(), kFirstPipeline);

    // 5000 bytes went to stderr and only the first 4096 are kept.
    EXPECT_EQ(error, "EOF / exit status 3: " + std::string(4096, 'e'));
    EXPECT_EQ(lines(dir / "args"), kFirstPipeline);
    EXPECT_EQ(text(dir / "stdin"), "/dev/null\n");
    EXPECT_EQ(text(dir / "fd3"), "the portal's PipeWire socket");
    // Only the latest image stays stored: "xy" replaced "abc".
    EXPECT_EQ(frameText(), "xy");
    std::lock_guard lock(wl.mu);
    EXPECT_NE(wl.frameAt, std::chrono::steady_clock::time_point{});
    EXPECT_NE(wl.gst, nullptr) << "the child stays recorded until stop takes it out";
}

// Exit status 0 shows as <nil>, and stderr holding only blanks adds nothing after it.
TEST_F(FrameReader, RunGstReportsAChildThatEndedWellAsNil) {
    standIn("printf 'Content-Length: 1\\n\\nz'\nprintf '  \\n\\t' >&2");
    auto file = pipewireFile();
    EXPECT_EQ(wl.runGst(file.get(), kSecondPipeline), "EOF / <nil>");
    EXPECT_EQ(frameText(), "z");
}

TEST_F(FrameReader, ABadStreamEndsTheRunAndTheChildIsKilled) {
    // exec makes the sleeper the child itself, so the kill reported below ends it well before 30
    // s; the raw value is quoted with its leading space.
    standIn("printf 'Content-Length: 0\\r\\n\\r\\n'\nexec sleep 30");
    auto file = pipewireFile();
    EXPECT_EQ(wl.runGst(file.get(), kFirstPipeline), "bad Content-Length \" 0\" / signal: killed");
}

TEST_F(FrameReader, APipelineEndingQuicklyIsFollowedByThePlainOne) {
    // With quickEnd at 1 s: the first run ends at once, the second too.
    standIn("printf '%s\\n' \"$@\" > \"$DIR/args-$RUN\"\necho \"boom $RUN\" >&2\nexit 1");
    // stream returns only once the reader has ended, which is why runs() can be checked at once;
    // the third argument is the quick-end limit.
    wl.stream(pipewireFile(), 57, 1s);

    EXPECT_EQ(runs(), 2u);
    EXPECT_EQ(lines(dir / "args-1"), kFirstPipeline);
    EXPECT_EQ(lines(dir / "args-2"), kSecondPipeline);
    ASSERT_TRUE(
        log.waitForEndingWith("wayland: GStreamer ended: EOF / exit status 1: boom 2", 1, kWait));
    EXPECT_EQ(log.countEndingWith("wayland: GStreamer ended: EOF / exit status 1: boom 1"), 1u);
    ASSERT_TRUE(notifications.waitForCalls(1, kWait));
    EXPECT_EQ(notifications.calls(), std::vector<std::string>{kGstNotice});
    std::lock_guard lock(wl.mu);
    EXPECT_TRUE(wl.refused);
    EXPECT_FALSE(wl.running) << "stop ran";
}

TEST_F(FrameReader, APipelineThatRanLongerEndsTheReaderAtOnce) {
    // The single run outlives the 1 s quick-end limit, so no second pipeline follows and the
    // reader gives up at once.
    standIn("sleep 1.5\nexit 1");
    wl.stream(pipewireFile(), 57, 1s);

    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(log.countEndingWith("wayland: GStreamer ended: EOF / exit status 1"), 1u);
    ASSERT_TRUE(notifications.waitForCalls(1, kWait));
    std::lock_guard lock(wl.mu);
    EXPECT_TRUE(wl.refused);
}

TEST_F(FrameReader, AMissingProgramIsTriedTwiceThenReported) {
    ::setenv("PATH", notifyDir().c_str(), 1);
    wl.stream(pipewireFile(), 57);

    EXPECT_EQ(
        log.countEndingWith("wayland: GStreamer ended: launch gst-launch-1.0: not found in PATH"),
        2u);
    ASSERT_TRUE(notifications.waitForCalls(1, kWait));
    EXPECT_EQ(notifications.calls(), std::vector<std::string>{kGstNotice});
    std::lock_guard lock(wl.mu);
    EXPECT_TRUE(wl.refused);
}

TEST_F(FrameReader, StoppingTheSessionEndsTheReaderSilently) {
    standIn(R"(while :; do printf 'Content-Length: 4\n\nlive'; sleep 0.05; done)");
    // launch runs stream as a task counted in wl.tasks; mutable lets the lambda move its
    // descriptor into stream.
    ASSERT_TRUE(wl.launch([file = pipewireFile()]() mutable { wl.stream(std::move(file), 57); }));
    ASSERT_TRUE(waitUntil(kWait, [] { return frameText() == "live"; }));

    // A stop must end the reader with no log line, notification or refusal, clear the frame, and
    // start no second pipeline.
    wl.stop();
    ASSERT_TRUE(waitUntil(kWait, [] { return wl.tasks.load() == 0; }));
    EXPECT_EQ(frameText(), "<none>");
    // Gives a late report time to reach the log before the lines are checked.
    std::this_thread::sleep_for(200ms);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("GStreamer ended"), std::string::npos) << line;
    }
    EXPECT_TRUE(notifications.calls().empty());
    EXPECT_EQ(runs(), 1u);
    std::lock_guard lock(wl.mu);
    EXPECT_FALSE(wl.refused);
}

}  // namespace
}  // namespace vorrelin::wayland
