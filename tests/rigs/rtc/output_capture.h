#pragma once
// Watching what the code under test writes to a file descriptor (the status
// lines on stdout, the log on stderr) and the desktop notifications it shows.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rigs/process.h"

namespace vorrelin::testing {

// Puts a pipe in place of fd for its lifetime; everything written there is
// kept and also passed on to where fd pointed before, so test output stays
// visible.
class FdCapture {
  public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Complete lines so far, without their line feeds.
    std::vector<std::string> lines() const;
    // Lines that end with suffix (log lines carry a time stamp in front).
    std::size_t countEndingWith(std::string_view suffix) const;
    // Waits until at least count lines end with suffix.
    bool waitForEndingWith(std::string_view suffix, std::size_t count,
                           std::chrono::milliseconds timeout) const;

  private:
    void pump();

    int fd_;
    int saved_ = -1;
    int readEnd_ = -1;
    int stopWrite_ = -1;
    int stopRead_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable grew_;
    std::string text_;
    std::thread reader_;
};

// A "notify-send" first on PATH that records its arguments, one call a line,
// the arguments separated by tabs. PATH is restored on destruction.
class NotifyRecorder {
  public:
    NotifyRecorder();
    ~NotifyRecorder();
    NotifyRecorder(const NotifyRecorder&) = delete;
    NotifyRecorder& operator=(const NotifyRecorder&) = delete;

    std::vector<std::string> calls() const;
    // Waits until at least count calls are recorded.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;

    // The line a call of notify(title, body) records.
    static std::string record(std::string_view title, std::string_view body);

  private:
    TempDir dir_;
    std::string savedPath_;
};

}  // namespace vorrelin::testing
