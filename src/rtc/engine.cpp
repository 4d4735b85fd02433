#include "rtc/engine.h"

#include <api/create_peerconnection_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

namespace vorrelin::rtc {
namespace {

std::unique_ptr<::rtc::Thread> startThread(std::unique_ptr<::rtc::Thread> thread,
                                           const char* name) {
    thread->SetName(name, nullptr);
    thread->Start();
    return thread;
}

}  // namespace

Engine::Engine() {
    // The host's log format is fixed; libwebrtc's own diagnostics would mix
    // into it on stderr.
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    ::rtc::InitializeSSL();

    network_ = startThread(::rtc::Thread::CreateWithSocketServer(), "rtc-network");
    worker_ = startThread(::rtc::Thread::Create(), "rtc-worker");
    signaling_ = startThread(::rtc::Thread::Create(), "rtc-signaling");
    release_ = startThread(::rtc::Thread::Create(), "rtc-release");

    // Data channels only: no media engine, no call factory, no audio device.
    ::webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = network_.get();
    dependencies.worker_thread = worker_.get();
    dependencies.signaling_thread = signaling_.get();
    dependencies.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    factory_ = ::webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
}

Engine& engine() {
    // Deliberately never destroyed (see the header).
    static Engine* const instance = std::make_unique<Engine>().release();
    return *instance;
}

}  // namespace vorrelin::rtc
