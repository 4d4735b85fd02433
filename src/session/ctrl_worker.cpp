#include "session/ctrl_worker.h"

#include "session/control.h"

namespace vorrelin::session {

CtrlWorker::CtrlWorker(desktop::InputBackend& input) : input_(input), thread_([this] { run(); }) {}

CtrlWorker::~CtrlWorker() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

void CtrlWorker::post(std::string message) {
    {
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(message));
    }
    queued_.notify_one();
}

void CtrlWorker::run() {
    std::unique_lock lock(mu_);
    while (true) {
        queued_.wait(lock, [this] { return stopping_ || !messages_.empty(); });
        if (stopping_) {
            return;
        }
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        lock.unlock();
        handleControl(message, input_);
        lock.lock();
    }
}

}  // namespace vorrelin::session
