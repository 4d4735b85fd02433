/*
 * Runs a program as a child process for tests and collects its standard output and standard error
 * line by line. start resolves the program on PATH, builds the environment and pipes, then forks
 * and execs; a failed exec comes back through a close-on-exec pipe. Two reader threads then split
 * each pipe into lines under one mutex and wake waiters through a condition variable, and the
 * nextLine functions wait on those queues with a timeout. waitExit polls waitpid and caches the
 * status, which signal consults. The destructor stops the child, then the readers, then closes the
 * pipes; freePort and TempDir supply a port and a scratch directory.
 */
#include "rigs/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace vorrelin::testing {

namespace {

// Reads errno, so it must be called right after the failing call.
std::string errnoText(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The child's environment: ours, minus the removed names, with the added ones.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
    // A map keeps one value per name; emplace keeps the first of any duplicate in environ, and the
    // result comes out sorted by name.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            variables.emplace(std::string(text.substr(0, equals)),
                              std::string(text.substr(equals + 1)));
        }
    }
    // Removals run before additions, so a name in both lists ends up set.
    for (const auto& name : options.unsetEnv) {
        variables.erase(name);
    }
    for (const auto& [name, value] : options.setEnv) {
        variables[name] = value;
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers point into texts, so texts must outlive the result and must not change size; the
// trailing null ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Shell convention: a normal exit gives its code and a signal gives 128 plus its number, e.g.
// SIGKILL (9) gives 137; anything else gives -1.
int statusCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(
    ProcessOptions options) {
    if (options.argv.empty()) {
        return std::unexpected("start: no program given");
    }
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    auto argvTexts = options.argv;
    auto envTexts = childEnvironment(options);
    auto argv = pointers(argvTexts);
    auto envp = pointers(envTexts);
    // PATH lookup in the child uses the child's PATH, as a shell would.
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : envTexts) {
        if (entry.starts_with("PATH=")) {
            path = entry.substr(5);
        }
    }
    std::vector<std::string> candidates;
    // A name with a slash is tried as is; otherwise there is one candidate per PATH entry, with an
    // empty entry meaning the current directory. E.g. PATH "a::b" and "prog" give a/prog, ./prog,
    // b/prog.
    if (options.argv[0].find('/') != std::string::npos) {
        candidates.push_back(options.argv[0]);
    } else {
        std::size_t begin = 0;
        // Using <= lets a trailing colon yield a final empty entry: "a:" gives a/prog, then
        // ./prog.
        while (begin <= path.size()) {
            const auto end = std::min(path.find(':', begin), path.size());
            const auto dir = path.substr(begin, end - begin);
            candidates.push_back((dir.empty() ? "." : dir) + "/" + options.argv[0]);
            begin = end + 1;
        }
    }

    int outPipe[2];
    int errPipe[2];
    int execPipe[2];  // reports a failed exec: closes on success (O_CLOEXEC), carries errno else
    // O_CLOEXEC keeps every pipe end out of the exec'd program; the child's copies on descriptors
    // 1 and 2 are made by dup2, which clears the flag on them.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return std::unexpected(errnoText("start: pipe"));
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return std::unexpected(errnoText("start: pipe"));
    }
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            ::close(fd);
        }
        return std::unexpected(errnoText("start: pipe"));
    }
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]}) {
            ::close(fd);
        }
        return std::unexpected(errnoText("start: fork"));
    }
    if (pid == 0) {
        // Sends errno over the exec pipe and exits 127; the parent sees a full int only in this
        // case.
        const auto failWith = [&](int error) {
            [[maybe_unused]] auto written = ::write(execPipe[1], &error, sizeof error);
            _exit(127);
        };
        // The child gets SIGKILL when the test process dies; the getppid check covers a parent
        // that died before this call.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        // stdin reads from /dev/null so the child never waits for input.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
            dup2(errPipe[1], 2) < 0) {
            failWith(errno);
        }
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) {
            failWith(errno);
        }
        // Signals ignored or blocked by the test process would otherwise be inherited.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Tries every candidate; an error other than ENOENT, e.g. EACCES, replaces not-found and
        // is reported even if later candidates are missing.
        int error = ENOENT;
        for (const auto& candidate : candidates) {
            execve(candidate.c_str(), argv.data(), envp.data());
            if (errno != ENOENT) {
                error = errno;
            }
        }
        failWith(error);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    // Blocks until exec succeeds, at which point the write end closes and read returns 0, or until
    // the child writes its errno; the parent's own write end must already be closed or end of file
    // would never come.
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(execPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    // Exec failed, so the child has exited: it is reaped here and the read ends are closed.
    if (got == sizeof execError) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        waitpid(pid, nullptr, 0);
        return std::unexpected("start " + options.argv[0] + ": " + std::strerror(execError));
    }

    auto child = std::make_unique<ChildProcess>(Key{});
    child->pid_ = pid;
    child->out_.fd = outPipe[0];
    child->err_.fd = errPipe[0];
    // Each reader holds a raw pointer; the destructor joins both before the object is gone.
    child->out_.reader = std::thread([raw = child.get()] { raw->readLoop(raw->out_, "out: "); });
    child->err_.reader = std::thread([raw = child.get()] { raw->readLoop(raw->err_, "err: "); });
    return child;
}

ChildProcess::~ChildProcess() {
    // Shutdown escalates: a live child gets SIGTERM and 2 s, then SIGKILL and a wait that ends
    // once it is reaped.
    if (!waitExit(0ms)) {
        signal(SIGTERM);
        if (!waitExit(2s)) {
            signal(SIGKILL);
            waitExit(std::chrono::hours(1));
        }
    }
    {
        // A grandchild may still hold the pipes open; the readers give up instead of waiting.
        std::lock_guard lock(mu_);
        stopReaders_ = true;
    }
    for (Stream* stream : {&out_, &err_}) {
        if (stream->reader.joinable()) {
            stream->reader.join();
        }
        closeFd(stream->fd);
    }
}

// Polls in 50 ms steps so it can notice stopReaders_ even while the pipe stays open and silent; it
// ends on end of file or a read error.
void ChildProcess::readLoop(Stream& stream, const char* prefix) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        pollfd entry{stream.fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 50);
        // The stop flag is checked only when no data is waiting, so output already in the pipe is
        // read first.
        if (ready == 0) {
            std::lock_guard lock(mu_);
            if (stopReaders_) {
                break;
            }
            continue;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        const ssize_t got = ready < 0 ? -1 : ::read(stream.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Complete lines move to the queue and the transcript under the lock, and a tail without a
        // newline waits in partial; e.g. reads "ab\nc" then "d\n" give the lines "ab" and "cd".
        partial.append(buffer, static_cast<std::size_t>(got));
        std::lock_guard lock(mu_);
        for (auto newline = partial.find('\n'); newline != std::string::npos;
             newline = partial.find('\n')) {
            auto line = partial.substr(0, newline);
            partial.erase(0, newline + 1);
            transcript_ += prefix + line + "\n";
            stream.lines.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    // An unterminated last line is still delivered, and ended wakes waiters so they return at once
    // instead of timing out.
    std::lock_guard lock(mu_);
    if (!partial.empty()) {
        transcript_ += prefix + partial + "\n";
        stream.lines.push_back(std::move(partial));
    }
    stream.ended = true;
    changed_.notify_all();
}

std::optional<std::string> ChildProcess::nextLine(Stream& stream,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Returns as soon as a line is queued or the stream has ended; an empty queue after the
    // timeout gives nullopt.
    changed_.wait_for(lock, timeout, [&] { return !stream.lines.empty() || stream.ended; });
    if (stream.lines.empty()) {
        return std::nullopt;
    }
    auto line = std::move(stream.lines.front());
    stream.lines.pop_front();
    return line;
}

std::optional<std::string> ChildProcess::nextLineContaining(Stream& stream, std::string_view needle,
                                                            std::chrono::milliseconds timeout) {
    // One deadline covers every skipped line, so the whole search stays within timeout; lines that
    // do not match are consumed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero wait still returns a line that is already queued, because the predicate is
        // checked before waiting.
        auto line = nextLine(stream, std::max(left, 0ms));
        if (!line || line->find(needle) != std::string::npos) {
            return line;
        }
    }
}

std::optional<std::string> ChildProcess::nextStdoutLine(std::chrono::milliseconds timeout) {
    return nextLine(out_, timeout);
}

std::optional<std::string> ChildProcess::nextStderrLine(std::chrono::milliseconds timeout) {
    return nextLine(err_, timeout);
}

std::optional<std::string> ChildProcess::nextStdoutLineContaining(
    std::string_view needle, std::chrono::milliseconds timeout) {
    return nextLineContaining(out_, needle, timeout);
}

std::optional<std::string> ChildProcess::nextStderrLineContaining(
    std::string_view needle, std::chrono::milliseconds timeout) {
    return nextLineContaining(err_, needle, timeout);
}

std::string ChildProcess::transcript() const {
    std::lock_guard lock(mu_);
    return transcript_;
}

// Polls waitpid with WNOHANG every 5 ms until the deadline; the status is cached because a reaped
// pid cannot be waited for again.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (exitStatus_) {
            return exitStatus_;
        }
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = statusCode(status);
            continue;
        }
        if (done < 0 && errno != EINTR) {
            exitStatus_ = -1;  // not our child any more: nothing left to wait for
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool ChildProcess::signal(int signalNumber) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (exitStatus_) {
        return false;
    }
    return ::kill(pid_, signalNumber) == 0;
}

std::uint16_t freePort() {
    // Binds port 0 on loopback so the kernel picks an unused port, reads the number back, and
    // closes the socket before returning it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "freePort: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "freePort: bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, /tmp otherwise; mkdtemp replaces the six X's in
    // place and creates the directory for its owner only.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorrelin-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "TempDir: mkdtemp " + pattern);
    }
    path_ = pattern;
}

// The moved-from object is left with an empty path, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

// Removes this object's directory before taking over the other's; self-assignment is skipped
// because it would delete the directory being kept.
TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// Removal errors are ignored so the destructor never throws.
TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace vorrelin::testing
