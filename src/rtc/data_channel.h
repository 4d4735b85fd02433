#pragma once
// One data channel of a peer connection, its observer turned into hooks.
//
// Hooks run on libwebrtc's signalling thread and must return quickly; they may
// be set from any thread. Set them before the channel can open (right after
// creating it, or inside the peer connection's data-channel hook for a channel
// the other side opened): messages that arrive while no message hook is set
// are dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace webrtc {
class DataChannelInterface;
}

namespace vorrelin::rtc {

class DataChannel {
    struct Passkey {};

  public:
    using OpenHook = std::function<void()>;
    using MessageHook = std::function<void(std::span<const std::uint8_t> bytes, bool isText)>;

    // The handle is safe to drop on the signalling thread (lifetime.h).
    static std::shared_ptr<DataChannel> wrap(::webrtc::DataChannelInterface* channel);

    DataChannel(Passkey, ::webrtc::DataChannelInterface* channel);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;

    // Runs hook once, when the channel opens; at once (on this thread) when it
    // is open already.
    void setOpenHook(OpenHook hook);
    // Called for each message, one at a time, in arrival order.
    void setMessageHook(MessageHook hook);

    bool isOpen() const;
    // One binary or text message; false when the channel is not open.
    bool sendBinary(std::span<const std::uint8_t> bytes);
    bool sendText(std::string_view text);
    // Bytes handed to the channel and not yet sent.
    std::uint64_t bufferedAmount() const;
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorrelin::rtc
