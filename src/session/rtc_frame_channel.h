#pragma once
// The capture loop's view of a session's "video" data channel.

#include <memory>

#include "rtc/data_channel.h"
#include "session/frame_channel.h"

namespace vorrelin::session {

class RtcFrameChannel final : public FrameChannel {
  public:
    explicit RtcFrameChannel(std::shared_ptr<rtc::DataChannel> channel);

    std::uint64_t bufferedAmount() const override;
    // A binary message; false when the channel is not open.
    bool send(std::vector<std::uint8_t> message) override;

  private:
    std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace vorrelin::session
