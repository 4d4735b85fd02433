#pragma once
// What the capture loop needs of a session's "video" channel. The session
// wraps its data channel in this; tests use a recording fake.

#include <cstdint>
#include <vector>

namespace vorrelin::session {

class FrameChannel {
  public:
    virtual ~FrameChannel() = default;

    // Bytes handed to the channel and not yet sent (W3C bufferedAmount).
    virtual std::uint64_t bufferedAmount() const = 0;
    // Sends message as one binary message; false when it could not be sent
    // (for instance because the channel is no longer open).
    virtual bool send(std::vector<std::uint8_t> message) = 0;
};

}  // namespace vorrelin::session
