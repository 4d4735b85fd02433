#pragma once
// Streams the screen to one controller: a tick every period, one frame from
// the frame source per tick, each frame cut into chunk messages on "video".
//
// Chunk message (all numbers unsigned, big-endian):
//   offset 0  u32  frame number
//   offset 4  u16  chunk index, from 0
//   offset 6  u16  chunk count, at least 1
//   offset 8  payload: frame bytes from index × kChunkPayload, at most
//             kChunkPayload of them (none for an empty frame)
// "video" is unordered and lossy, so the receiver groups chunks by frame
// number and rebuilds a frame only once all of its chunks have arrived.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/frame_source.h"
#include "session/frame_channel.h"
#include "session/stop_signal.h"

namespace vorrelin::session {

inline constexpr std::size_t kChunkHeaderSize = 8;
inline constexpr std::size_t kChunkPayload = 16384;
// The chunk count field is 16 bits wide.
inline constexpr std::size_t kMaxChunks = 65535;
// Above this many queued bytes a tick is skipped rather than adding to the queue.
inline constexpr std::uint64_t kMaxBufferedBytes = 2097152;
inline constexpr std::chrono::milliseconds kFramePeriod{100};

// Sends frame as chunk messages, each built in a buffer of its own. A frame of
// more than kMaxChunks chunks is dropped whole; a failed send drops the rest
// of the frame. Nothing is reported: a lost frame is replaced by the next one.
void sendFramed(FrameChannel& channel, std::uint32_t frameNumber,
                std::span<const std::uint8_t> frame);

// The tick to wait for once the tick scheduled for `scheduled` has been taken
// at `taken` (later than scheduled when the previous pass ran long). Ticks stay
// on the grid scheduled + k × period and, as with a ticker that holds at most
// one pending tick, grid points that passed while that tick was pending are
// dropped, not made up: the result is the first grid point after `scheduled`
// that is not before `taken`, and it is due at once when it equals `taken`.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point scheduled,
                                               std::chrono::steady_clock::time_point taken,
                                               std::chrono::steady_clock::duration period);

// Runs until stop is given: on every tick, unless more than kMaxBufferedBytes
// wait in the channel, takes one frame from grab and sends it under the loop's
// own frame counter (first frame 1, wrapping after 2^32 − 1). Ticks without a
// frame leave the counter alone; a frame that fails to send still uses up its
// number. The first tick comes one period after the start.
// grab and period (positive) are parameters so tests can feed frames and run fast.
void captureLoop(FrameChannel& channel, StopSignal& stop,
                 desktop::FrameSource grab = desktop::grabFrame,
                 std::chrono::steady_clock::duration period = kFramePeriod);

}  // namespace vorrelin::session
