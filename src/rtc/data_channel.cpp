#include "rtc/data_channel.h"

#include <api/data_channel_interface.h>

#include <mutex>

#include "rtc/lifetime.h"

namespace vorrelin::rtc {

struct DataChannel::Impl final : ::webrtc::DataChannelObserver {
    explicit Impl(::webrtc::DataChannelInterface* dataChannel) : channel(dataChannel) {}

    void OnStateChange() override {
        if (channel->state() == ::webrtc::DataChannelInterface::kOpen) {
            reportOpen();
        }
    }

    void OnMessage(const ::webrtc::DataBuffer& buffer) override {
        MessageHook hook;
        {
            std::lock_guard lock(mu);
            hook = messageHook;
        }
        if (hook) {
            hook(std::span(buffer.data.cdata(), buffer.data.size()), !buffer.binary);
        }
    }

    // The open hook runs once, whether the open state is seen here first or
    // by setOpenHook.
    void reportOpen() {
        OpenHook hook;
        {
            std::lock_guard lock(mu);
            if (!openHook || openReported) {
                return;
            }
            openReported = true;
            hook = openHook;
        }
        hook();
    }

    const ::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel;
    std::mutex mu;  // guards the hooks and openReported, never held while one runs
    OpenHook openHook;
    MessageHook messageHook;
    bool openReported = false;
};

std::shared_ptr<DataChannel> DataChannel::wrap(::webrtc::DataChannelInterface* channel) {
    return makeSignallingSafe(std::make_shared<DataChannel>(Passkey{}, channel));
}

DataChannel::DataChannel(Passkey, ::webrtc::DataChannelInterface* channel)
    : impl_(std::make_unique<Impl>(channel)) {
    impl_->channel->RegisterObserver(impl_.get());
}

DataChannel::~DataChannel() {
    // Carried out on the signalling thread, where the callbacks run: once it
    // returns, none is running on impl_ and none will.
    impl_->channel->UnregisterObserver();
}

std::string DataChannel::label() const {
    return impl_->channel->label();
}

void DataChannel::setOpenHook(OpenHook hook) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->openHook = std::move(hook);
    }
    // Looked at after the hook is in place, so an opening that races with
    // this call is reported by one side or the other.
    if (isOpen()) {
        impl_->reportOpen();
    }
}

void DataChannel::setMessageHook(MessageHook hook) {
    std::lock_guard lock(impl_->mu);
    impl_->messageHook = std::move(hook);
}

bool DataChannel::isOpen() const {
    return impl_->channel->state() == ::webrtc::DataChannelInterface::kOpen;
}

bool DataChannel::sendBinary(std::span<const std::uint8_t> bytes) {
    return impl_->channel->Send(
        ::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
}

bool DataChannel::sendText(std::string_view text) {
    return impl_->channel->Send(
        ::webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(text.data(), text.size()), false));
}

std::uint64_t DataChannel::bufferedAmount() const {
    return impl_->channel->buffered_amount();
}

void DataChannel::close() {
    impl_->channel->Close();
}

}  // namespace vorrelin::rtc
