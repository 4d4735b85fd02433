/*
 * Swaps a pipe onto a file descriptor and keeps what passes through it, and puts a logging
 * notify-send first on PATH. FdCapture's constructor puts the pipe's write end on fd and starts
 * pump, which echoes each chunk to the saved original descriptor and appends it to text_ under
 * mu_, waking waiters on grew_. The destructor restores fd, then signals the stop pipe so pump
 * drains and exits before the descriptors close. NotifyRecorder's script appends one line per call
 * to a file that calls() rereads each time.
 */
#include "rigs/rtc/output_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorrelin::testing {
namespace {

// Loops until every byte is written, retrying when a signal interrupts the call; any other error
// or a zero-byte write ends it silently and drops the rest.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

FdCapture::FdCapture(int fd) : fd_(fd) {
    int data[2];
    int stop[2];
    if (::pipe2(data, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("FdCapture: pipe failed");
    }
    // Keeps a duplicate of where fd pointed, so pump can still echo output there and the
    // destructor can put it back.
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    readEnd_ = data[0];
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    ::dup2(data[1], fd_);
    ::close(data[1]);
    reader_ = std::thread([this] { pump(); });
}

FdCapture::~FdCapture() {
    // Whatever is already in the pipe is drained before the reader stops.
    ::dup2(saved_, fd_);
    // One byte on the stop pipe wakes pump; join must follow so the thread is gone before the
    // descriptors it polls are closed.
    writeAll(stopWrite_, "x", 1);
    reader_.join();
    ::close(saved_);
    ::close(stopWrite_);
    ::close(stopRead_);
    ::close(readEnd_);
}

void FdCapture::pump() {
    char buffer[4096];
    bool stopping = false;
    while (true) {
        pollfd fds[2] = {{readEnd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        // Once stopping, the timeout is zero: poll only reports what is still readable, so pump
        // keeps reading while data remains and returns at the first check that finds none.
        if (::poll(fds, 2, stopping ? 0 : -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            stopping = true;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
            if (n > 0) {
                writeAll(saved_, buffer, static_cast<std::size_t>(n));
                std::lock_guard lock(mu_);
                text_.append(buffer, static_cast<std::size_t>(n));
                grew_.notify_all();
                continue;
            }
        }
        if (stopping) {
            return;
        }
    }
}

std::vector<std::string> FdCapture::lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only text up to the last line feed counts: for "a\nb\nc" the result is {"a", "b"}, and "c"
    // waits for its line feed.
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text_.substr(start, end - start));
    }
    return out;
}

std::size_t FdCapture::countEndingWith(std::string_view suffix) const {
    std::size_t count = 0;
    for (const auto& line : lines()) {
        count += line.ends_with(suffix) ? 1 : 0;
    }
    return count;
}

bool FdCapture::waitForEndingWith(std::string_view suffix, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // countEndingWith takes mu_ itself through lines(), so the count runs before the lock is
    // taken; each wake from grew_ repeats the count, and a timeout gets one last count.
    while (countEndingWith(suffix) < count) {
        std::unique_lock lock(mu_);
        if (grew_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return countEndingWith(suffix) >= count;
        }
    }
    return true;
}

NotifyRecorder::NotifyRecorder() {
    const auto script = dir_ / "notify-send";
    {
        std::ofstream out(script);
        // IFS set to a tab makes "$*" join the arguments with tabs, so each call becomes one
        // tab-separated line appended to the calls file.
        out << "#!/bin/sh\n"
               "IFS=\"$(printf '\\t')\"\n"
               "printf '%s\\n' \"$*\" >> \""
            << (dir_ / "calls").string() << "\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
}

NotifyRecorder::~NotifyRecorder() {
    ::setenv("PATH", savedPath_.c_str(), 1);
}

std::vector<std::string> NotifyRecorder::calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool NotifyRecorder::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (calls().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Polls every 20 ms, rereading the whole file each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string NotifyRecorder::record(std::string_view title, std::string_view body) {
    std::ostringstream line;
    // Matches what the script writes for the arguments -u critical title body: record("Hi",
    // "there") gives "-u\tcritical\tHi\tthere".
    line << "-u\tcritical\t" << title << '\t' << body;
    return line.str();
}

}  // namespace vorrelin::testing
