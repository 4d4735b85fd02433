#include "session/capture_loop.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorrelin::session {
namespace {

void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

}  // namespace

void sendFramed(FrameChannel& channel, std::uint32_t frameNumber,
                std::span<const std::uint8_t> frame) {
    const std::size_t chunkCount =
        frame.empty() ? 1 : (frame.size() + kChunkPayload - 1) / kChunkPayload;
    if (chunkCount > kMaxChunks) {
        return;
    }
    for (std::size_t index = 0; index < chunkCount; ++index) {
        const std::size_t offset = index * kChunkPayload;
        const std::size_t payloadSize = std::min(kChunkPayload, frame.size() - offset);
        // A fresh buffer per message: the channel takes ownership and may keep
        // it queued long after this frame's loop pass is over.
        std::vector<std::uint8_t> message(kChunkHeaderSize + payloadSize);
        putBigEndian(message.data(), frameNumber, 4);
        putBigEndian(message.data() + 4, index, 2);
        putBigEndian(message.data() + 6, chunkCount, 2);
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), payloadSize,
                    message.begin() + kChunkHeaderSize);
        if (!channel.send(std::move(message))) {
            // The channel is unordered and lossy anyway; the receiver never
            // completes this frame and the next tick sends a fresh one.
            return;
        }
    }
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point scheduled,
                                               std::chrono::steady_clock::time_point taken,
                                               std::chrono::steady_clock::duration period) {
    auto next = scheduled + period;
    if (next < taken) {
        // Grid points between the pending tick and the moment it was taken
        // were dropped; the first one not before `taken` comes next.
        const auto periodsBehind = (taken - next + period - std::chrono::nanoseconds(1)) / period;
        next += periodsBehind * period;
    }
    return next;
}

void captureLoop(FrameChannel& channel, StopSignal& stop, desktop::FrameSource grab,
                 std::chrono::steady_clock::duration period) {
    std::uint32_t frameCounter = 0;
    auto tick = std::chrono::steady_clock::now() + period;
    // A deadline already passed returns at once: that is the pending tick of a
    // pass that ran long.
    while (!stop.waitUntil(tick)) {
        tick = nextTick(tick, std::chrono::steady_clock::now(), period);

        // Skip before grabbing: a backed-up link must not cost frame-source work.
        if (channel.bufferedAmount() > kMaxBufferedBytes) {
            continue;
        }
        auto frame = grab();
        // A source that answers success without an image is treated as "no
        // frame now" rather than dereferenced.
        if (!frame || !*frame) {
            continue;
        }
        ++frameCounter;
        sendFramed(channel, frameCounter, **frame);
    }
}

}  // namespace vorrelin::session
