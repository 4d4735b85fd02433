#include "session/capture_loop.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorrelin::session {
namespace {

using namespace std::chrono_literals;

struct ChunkHeader {
    std::uint32_t frameNumber = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
};

ChunkHeader readHeader(std::span<const std::uint8_t> message) {
    auto bigEndian = [&](std::size_t offset, std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value = (value << 8) | message[offset + i];
        }
        return value;
    };
    return {bigEndian(0, 4), static_cast<std::uint16_t>(bigEndian(4, 2)),
            static_cast<std::uint16_t>(bigEndian(6, 2))};
}

// ---------------------------------------------------------------------------
// sendFramed

// Records every chunk of one frame and checks its payload against the frame
// right away, so even a 1 GiB frame costs only its headers in memory.
class RecordingChannel : public FrameChannel {
  public:
    explicit RecordingChannel(std::span<const std::uint8_t> frame,
                              std::optional<std::uint16_t> failAtIndex = std::nullopt)
        : frame_(frame), failAtIndex_(failAtIndex) {}

    std::uint64_t bufferedAmount() const override { return 0; }

    bool send(std::vector<std::uint8_t> message) override {
        if (message.size() < kChunkHeaderSize) {
            ADD_FAILURE() << "message of " << message.size() << " bytes";
            return false;
        }
        const ChunkHeader header = readHeader(message);
        attemptedIndices.push_back(header.index);
        if (failAtIndex_ == header.index) {
            return false;
        }
        const std::size_t payloadSize = message.size() - kChunkHeaderSize;
        const std::size_t offset = std::size_t{header.index} * kChunkPayload;
        const bool payloadMatches =
            offset + payloadSize <= frame_.size() &&
            (payloadSize == 0 || std::memcmp(message.data() + kChunkHeaderSize,
                                             frame_.data() + offset, payloadSize) == 0);
        if (sent.empty()) {
            firstMessage.assign(message.begin(),
                                message.begin() + static_cast<std::ptrdiff_t>(kChunkHeaderSize));
        }
        sent.push_back({header, payloadSize, payloadMatches});
        return true;
    }

    struct Sent {
        ChunkHeader header;
        std::size_t payloadSize;
        bool payloadMatches;
    };
    std::vector<Sent> sent;
    std::vector<std::uint16_t> attemptedIndices;
    std::vector<std::uint8_t> firstMessage;  // header bytes only

  private:
    std::span<const std::uint8_t> frame_;
    std::optional<std::uint16_t> failAtIndex_;
};

// Not symmetric in its bytes, so a header written little-endian shows.
constexpr std::uint32_t kFrameNumber = 0xA1B2C3D4;

// Checks that channel received frame whole, as expectedChunks chunks.
void expectWholeFrame(const RecordingChannel& channel, std::size_t frameSize,
                      std::size_t expectedChunks) {
    ASSERT_EQ(channel.sent.size(), expectedChunks);
    for (std::size_t i = 0; i < expectedChunks; ++i) {
        const auto& chunk = channel.sent[i];
        const std::size_t expectedPayload =
            i + 1 < expectedChunks ? kChunkPayload : frameSize - i * kChunkPayload;
        ASSERT_EQ(chunk.header.frameNumber, kFrameNumber) << "chunk " << i;
        ASSERT_EQ(chunk.header.index, i) << "chunks go out in index order";
        ASSERT_EQ(chunk.header.count, expectedChunks) << "chunk " << i;
        ASSERT_EQ(chunk.payloadSize, expectedPayload) << "chunk " << i;
        ASSERT_TRUE(chunk.payloadMatches) << "chunk " << i << " carries the wrong bytes";
    }
}

// Bytes that differ between chunks at the same position, so a payload taken
// from the wrong offset shows.
std::vector<std::uint8_t> patternedFrame(std::size_t size) {
    std::vector<std::uint8_t> frame(size);
    for (std::size_t i = 0; i < size; ++i) {
        frame[i] = static_cast<std::uint8_t>(i % 251);
    }
    return frame;
}

struct SplitCase {
    std::size_t frameSize;
    std::size_t expectedChunks;
};
void PrintTo(const SplitCase& row, std::ostream* out) {
    *out << row.frameSize << " bytes";
}

class SendFramedSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(SendFramedSplit, SendsEveryChunkInOrderWithItsPieceOfTheFrame) {
    const auto [frameSize, expectedChunks] = GetParam();
    const auto frame = patternedFrame(frameSize);
    RecordingChannel channel(frame);
    sendFramed(channel, kFrameNumber, frame);
    expectWholeFrame(channel, frameSize, expectedChunks);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendFramedSplit,
                         testing::Values(SplitCase{0, 1},       // header only
                                         SplitCase{1, 1},       // one short chunk
                                         SplitCase{16384, 1},   // exactly one full chunk
                                         SplitCase{16385, 2},   // 1-byte tail
                                         SplitCase{81915, 5}),  // short last chunk
                         [](const auto& info) {
                             return "Bytes" + std::to_string(info.param.frameSize);
                         });

TEST(SendFramed, WritesTheHeaderBigEndian) {
    RecordingChannel channel({});
    sendFramed(channel, kFrameNumber, {});
    EXPECT_EQ(channel.firstMessage,
              (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x00, 0x01}));
}

TEST(SendFramed, FailedSendDropsTheRestOfTheFrame) {
    const auto frame = patternedFrame(5 * kChunkPayload);
    RecordingChannel channel(frame, /*failAtIndex=*/3);
    sendFramed(channel, kFrameNumber, frame);
    EXPECT_EQ(channel.attemptedIndices, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(channel.sent.size(), 3u);
}

// A read-only frame of any size backed by one small window of memory mapped
// again and again, so a 1 GiB frame costs about 16 MiB and needs no 1 GiB of
// fresh pages (untouched anonymous memory is not free on every machine).
class RepeatedWindowFrame {
  public:
    explicit RepeatedWindowFrame(std::size_t size) : size_(size) {
        const int fd = memfd_create("frame", MFD_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (ftruncate(fd, kWindow) == 0) {
            mapWindows(fd);
        }
        close(fd);  // the mappings keep the memory
    }
    ~RepeatedWindowFrame() {
        if (region_ != MAP_FAILED) {
            munmap(region_, regionSize_);
        }
    }
    RepeatedWindowFrame(const RepeatedWindowFrame&) = delete;
    RepeatedWindowFrame& operator=(const RepeatedWindowFrame&) = delete;

    bool ok() const { return ok_; }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(region_), size_};
    }

  private:
    // Page-aligned but not a multiple of kChunkPayload: consecutive chunks
    // start at different places of the window's pattern, so a payload taken
    // from the wrong offset still shows.
    static constexpr std::size_t kWindow = (16u << 20) + 4096;

    void mapWindows(int fd) {
        void* window = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (window == MAP_FAILED) {
            return;
        }
        auto* bytes = static_cast<std::uint8_t*>(window);
        for (std::size_t i = 0; i < kWindow; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        }
        munmap(window, kWindow);

        const std::size_t windows = (size_ + kWindow - 1) / kWindow;
        regionSize_ = windows * kWindow;
        region_ = mmap(nullptr, regionSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (region_ == MAP_FAILED) {
            return;
        }
        for (std::size_t k = 0; k < windows; ++k) {
            void* at = static_cast<std::uint8_t*>(region_) + k * kWindow;
            if (mmap(at, kWindow, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != at) {
                return;
            }
        }
        ok_ = true;
    }

    std::size_t size_;
    void* region_ = MAP_FAILED;
    std::size_t regionSize_ = 0;
    bool ok_ = false;
};

TEST(SendFramed, LargestFrameGoesOutAsMaxChunksAndOneByteMoreIsDroppedWhole) {
    constexpr std::size_t kLargest = kMaxChunks * kChunkPayload;  // 1073725440
    const RepeatedWindowFrame frame(kLargest + 1);
    ASSERT_TRUE(frame.ok()) << "cannot map a frame of " << kLargest + 1 << " bytes";

    const auto largest = frame.bytes().first(kLargest);
    RecordingChannel whole(largest);
    sendFramed(whole, kFrameNumber, largest);
    expectWholeFrame(whole, kLargest, kMaxChunks);

    const auto tooLarge = frame.bytes();
    RecordingChannel dropped(tooLarge);
    sendFramed(dropped, kFrameNumber, tooLarge);
    EXPECT_TRUE(dropped.attemptedIndices.empty());
}

// ---------------------------------------------------------------------------
// nextTick: a 100 ms ticker that holds at most one pending tick

struct TickCase {
    std::chrono::milliseconds takenLate;  // how long after its time the tick was taken
    std::chrono::milliseconds next;       // the following tick, after the taken one's time
};
void PrintTo(const TickCase& row, std::ostream* out) {
    *out << "taken " << row.takenLate.count() << " ms late";
}

class NextTick : public testing::TestWithParam<TickCase> {};

TEST_P(NextTick, FollowsTheGridAndDropsTicksThatFellIntoABusyPass) {
    const auto scheduled = std::chrono::steady_clock::time_point{} + 7s;
    const auto [takenLate, next] = GetParam();
    EXPECT_EQ(nextTick(scheduled, scheduled + takenLate, 100ms), scheduled + next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextTick,
    testing::Values(TickCase{0ms, 100ms},     // on time
                    TickCase{30ms, 100ms},    // a little late: the grid holds
                    TickCase{100ms, 100ms},   // the next one is due already: taken at once
                    TickCase{101ms, 200ms},   // +100 fell while this one waited: dropped
                    TickCase{350ms, 400ms},   // +100 … +300 dropped, not made up
                    TickCase{400ms, 400ms}),  // taken on a grid point: that one is due
    [](const auto& info) {
        return "TakenLateBy" + std::to_string(info.param.takenLate.count()) + "ms";
    });

// ---------------------------------------------------------------------------
// captureLoop, on a short real period: the tests wait for what the loop did
// (ticks seen, frames sent), bounded so a broken loop fails instead of
// hanging, and never measure how fast anything happened.

constexpr auto kTestPeriod = 5ms;
constexpr auto kHangGuard = 10s;

// A "video" channel that records the frame number of every chunk it accepts.
class FakeVideoChannel : public FrameChannel {
  public:
    explicit FakeVideoChannel(std::uint64_t buffered = 0,
                              std::set<std::uint32_t> failingFrames = {})
        : buffered_(buffered), failingFrames_(std::move(failingFrames)) {}

    std::uint64_t bufferedAmount() const override {
        std::lock_guard lock(mu_);
        ++bufferChecks_;
        changed_.notify_all();
        return buffered_;
    }

    bool send(std::vector<std::uint8_t> message) override {
        std::lock_guard lock(mu_);
        const auto frameNumber = readHeader(message).frameNumber;
        if (failingFrames_.contains(frameNumber)) {
            return false;
        }
        frameNumbers_.push_back(frameNumber);
        changed_.notify_all();
        return true;
    }

    // Waits until at least n ticks have checked the buffered amount.
    bool waitForBufferChecks(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kHangGuard, [&] { return bufferChecks_ >= n; });
    }
    bool waitForFrames(std::size_t n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kHangGuard, [&] { return frameNumbers_.size() >= n; });
    }
    int bufferChecks() const {
        std::lock_guard lock(mu_);
        return bufferChecks_;
    }
    std::vector<std::uint32_t> frameNumbers() const {
        std::lock_guard lock(mu_);
        return frameNumbers_;
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    mutable int bufferChecks_ = 0;
    std::uint64_t buffered_;
    std::set<std::uint32_t> failingFrames_;
    std::vector<std::uint32_t> frameNumbers_;
};

// A frame source that fails on the calls (counted from 1) it is told to and
// otherwise hands out one small shared frame (one chunk per frame).
class ScriptedSource {
  public:
    explicit ScriptedSource(std::set<int> failingCalls = {})
        : failingCalls_(std::move(failingCalls)) {}

    desktop::FrameSource source() {
        return [this]() -> desktop::FrameResult {
            const int call = calls_.fetch_add(1) + 1;
            if (failingCalls_.contains(call)) {
                return std::unexpected(std::string("no frame"));
            }
            return frame_;
        };
    }
    int calls() const { return calls_.load(); }

  private:
    std::set<int> failingCalls_;
    std::atomic<int> calls_ = 0;
    desktop::Frame frame_ =
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
};

// One capture loop on a thread of its own, as a session runs it.
class RunningLoop {
  public:
    RunningLoop(FrameChannel& channel, desktop::FrameSource grab,
                std::chrono::steady_clock::duration period = kTestPeriod)
        : thread_([this, &channel, grab = std::move(grab), period] {
              captureLoop(channel, stop_, grab, period);
              finished_.set_value();
          }) {}
    ~RunningLoop() { stop_.signal(); }  // thread_ then joins

    // Gives stop and reports whether the loop ended within the hang guard.
    bool stop() {
        stop_.signal();
        return ended_.wait_for(kHangGuard) == std::future_status::ready;
    }

  private:
    StopSignal stop_;
    std::promise<void> finished_;
    std::future<void> ended_ = finished_.get_future();
    std::jthread thread_;  // last: starts once everything it uses exists
};

std::vector<std::uint32_t> numbersFromOne(std::size_t n) {
    std::vector<std::uint32_t> numbers(n);
    std::iota(numbers.begin(), numbers.end(), 1u);
    return numbers;
}

struct BackPressureCase {
    std::uint64_t buffered;
    bool framesGo;
};
void PrintTo(const BackPressureCase& row, std::ostream* out) {
    *out << row.buffered << " bytes buffered";
}

class CaptureLoopBackPressure : public testing::TestWithParam<BackPressureCase> {};

TEST_P(CaptureLoopBackPressure, SkipsTicksAboveTwoMebibytesBeforeGrabbing) {
    const auto [buffered, framesGo] = GetParam();
    FakeVideoChannel channel(buffered);
    ScriptedSource source;
    RunningLoop loop(channel, source.source());
    ASSERT_TRUE(channel.waitForBufferChecks(3));
    ASSERT_TRUE(loop.stop());

    const auto ticks = static_cast<std::size_t>(channel.bufferChecks());
    if (framesGo) {
        EXPECT_EQ(source.calls(), static_cast<int>(ticks));
        EXPECT_EQ(channel.frameNumbers(), numbersFromOne(ticks));
    } else {
        EXPECT_EQ(source.calls(), 0) << "a backed-up channel costs no frame-source work";
        EXPECT_TRUE(channel.frameNumbers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Threshold, CaptureLoopBackPressure,
                         testing::Values(BackPressureCase{2097152, true},
                                         BackPressureCase{2097153, false}),
                         [](const auto& info) {
                             return "Buffered" + std::to_string(info.param.buffered);
                         });

TEST(CaptureLoop, TicksWithoutAFrameLeaveNoGapInTheNumbers) {
    FakeVideoChannel channel;
    ScriptedSource source({2, 3, 4});
    RunningLoop loop(channel, source.source());
    ASSERT_TRUE(channel.waitForFrames(3));
    ASSERT_TRUE(loop.stop());
    const auto numbers = channel.frameNumbers();
    EXPECT_EQ(numbers, numbersFromOne(numbers.size()));
    EXPECT_EQ(source.calls(), static_cast<int>(numbers.size()) + 3);
}

TEST(CaptureLoop, FrameThatFailsToSendStillUsesUpItsNumber) {
    FakeVideoChannel channel(0, /*failingFrames=*/{1, 2});
    ScriptedSource source;
    RunningLoop loop(channel, source.source());
    ASSERT_TRUE(channel.waitForFrames(1));
    ASSERT_TRUE(loop.stop());
    EXPECT_EQ(channel.frameNumbers().front(), 3u);
}

TEST(CaptureLoop, EveryLoopNumbersItsFramesFromOne) {
    // Two sessions streaming at once from the one frame source.
    ScriptedSource source;
    FakeVideoChannel first;
    FakeVideoChannel second;
    RunningLoop firstLoop(first, source.source());
    RunningLoop secondLoop(second, source.source());
    ASSERT_TRUE(first.waitForFrames(2));
    ASSERT_TRUE(second.waitForFrames(2));
    ASSERT_TRUE(firstLoop.stop());
    ASSERT_TRUE(secondLoop.stop());
    for (const auto* channel : {&first, &second}) {
        const auto numbers = channel->frameNumbers();
        EXPECT_EQ(numbers, numbersFromOne(numbers.size()));
    }
}

TEST(CaptureLoop, StopEndsTheWaitForTheNextTick) {
    // A period far beyond the hang guard: only the stop signal can end the
    // loop in time, not the next tick.
    FakeVideoChannel channel;
    ScriptedSource source;
    RunningLoop loop(channel, source.source(), 30s);
    std::this_thread::sleep_for(50ms);  // lets the loop reach its wait; not a measurement
    EXPECT_TRUE(loop.stop());
    EXPECT_EQ(channel.bufferChecks(), 0);
}

}  // namespace
}  // namespace vorrelin::session
