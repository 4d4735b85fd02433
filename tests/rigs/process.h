#pragma once
// Child processes for tests: start a program, read its output line by line, signal it, and make
// sure it is gone when the test ends. Plus a free TCP port and a self-removing temporary directory.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorrelin::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
    std::vector<std::string> argv{};              // argv[0] is looked up on PATH
    std::map<std::string, std::string> setEnv{};  // added to (or replacing in) our environment
    std::vector<std::string> unsetEnv{};          // removed from it
    std::string workingDir{};                     // empty: ours
};

// A running child with stdin on /dev/null and stdout/stderr captured through pipes. The child gets
// SIGKILL should the test process die first. The destructor sends SIGTERM, then SIGKILL after two
// seconds, and reaps it.
class ChildProcess {
    struct Key {
        explicit Key() = default;
    };

  public:
    explicit ChildProcess(Key) {}  // through start() only
    // Fails when the program cannot be started (not found, not executable, bad working dir).
    static std::expected<std::unique_ptr<ChildProcess>, std::string> start(ProcessOptions options);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The next complete line (without its line feed); nullopt on time-out or once the stream has
    // ended and every line was taken. A last line without a line feed counts when the stream ends.
    std::optional<std::string> nextStdoutLine(std::chrono::milliseconds timeout);
    std::optional<std::string> nextStderrLine(std::chrono::milliseconds timeout);

    // Skips lines until one contains `needle`; that line, or nullopt on time-out / end of stream.
    std::optional<std::string> nextStdoutLineContaining(std::string_view needle,
                                                        std::chrono::milliseconds timeout);
    std::optional<std::string> nextStderrLineContaining(std::string_view needle,
                                                        std::chrono::milliseconds timeout);

    // Everything the child wrote so far, both streams, each line prefixed "out: " or "err: ",
    // whether or not it was taken with next*Line: for failure messages.
    std::string transcript() const;

    // Waits for the child to end: its exit code, 128 + the signal number when a signal ended it,
    // or nullopt on time-out. Returns the same again once it has ended.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    // Sends a signal; false when the child has already been reaped.
    bool signal(int signalNumber);

  private:
    struct Stream {
        int fd = -1;
        std::deque<std::string> lines;
        bool ended = false;
        std::thread reader;
    };

    void readLoop(Stream& stream, const char* prefix);
    std::optional<std::string> nextLine(Stream& stream, std::chrono::milliseconds timeout);
    std::optional<std::string> nextLineContaining(Stream& stream, std::string_view needle,
                                                  std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool stopReaders_ = false;
    std::string transcript_;
    Stream out_;
    Stream err_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (another process may still take it).
// Throws std::system_error if no socket can be made (the tests cannot run then anyway).
std::uint16_t freePort();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
// The constructor throws std::system_error when no directory can be made.
class TempDir {
  public:
    TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace vorrelin::testing
