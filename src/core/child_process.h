#pragma once
// A child program we talk to through pipes and must be able to kill: found
// through PATH, standard input on the null device, standard output on a pipe
// we read, standard error drained into a sink while it runs, optionally one
// inherited descriptor as its descriptor 3, and SIGTERM when the thread that
// started it ends (so it never outlives the reader waiting on it).

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vorrelin::core {

struct ChildOptions {
    // argv[0] is the program, looked up through PATH.
    std::vector<std::string> argv;
    // Becomes the child's descriptor 3, inheritable there; -1 for none. Ours
    // stays open and unchanged.
    int descriptor3 = -1;
    // Receives the child's standard error as it comes, from a thread of the
    // child's own; null discards it.
    std::function<void(std::span<const char>)> stderrSink;
};

class ChildProcess {
    struct Passkey {};

  public:
    // Starts the program. The errors name the failed step ("stdout pipe: …",
    // "exec: gst-launch-1.0: executable file not found in $PATH", …); on error
    // nothing is left running and no descriptor is leaked.
    static std::expected<std::shared_ptr<ChildProcess>, std::string> launch(ChildOptions options);

    ChildProcess(Passkey, pid_t pid, int stdoutFd, int stderrFd,
                 std::function<void(std::span<const char>)> sink);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child nobody waited for.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The read end of the child's standard output; owned here.
    int stdoutFd() const { return stdoutFd_; }

    // SIGKILL, safe from any thread at any time: a child already reaped is
    // left alone, so a recycled process id is never hit.
    void kill();

    // Waits for the child to end and for its standard error to be drained.
    // Success when it exited with status 0; otherwise "exit status N" or
    // "signal: killed" (the signal's name in lower case). Only one thread may
    // wait; later calls return the same outcome.
    std::expected<void, std::string> wait();

  private:
    const pid_t pid_;
    const int stdoutFd_;
    std::thread stderrDrain_;
    // Guards reaped_ against kill(): the id stays ours until reaped.
    std::mutex mu_;
    bool reaped_ = false;
    std::optional<std::expected<void, std::string>> outcome_;
};

}  // namespace vorrelin::core
