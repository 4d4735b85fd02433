#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/child.h"

extern char** environ;

namespace vorrelin::core {
namespace {

constexpr int kReportFdFloor = 10;

std::string errnoText(std::string_view step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

// A descriptor closed on scope exit unless released.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

std::expected<std::pair<OwnedFd, OwnedFd>, std::string> makePipe(std::string_view step) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errnoText(step, errno));
    }
    return std::pair{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// Tells the parent why the child could not become the program.
[[noreturn]] void failExec(int reportFd) {
    int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

// Only async-signal-safe calls from here on: the parent has other threads,
// whose locks may be held by nobody in this copy of the process.
[[noreturn]] void execChild(const char* program, char* const* argv, int nullFd, int outFd,
                            int errFd, int extraFd, int reportFd, pid_t parent) {
    auto fail = [reportFd]() { failExec(reportFd); };
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        fail();
    }
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Keep the extra descriptor clear of 0..2 before those are replaced.
    if (extraFd >= 0 && extraFd <= 2) {
        extraFd = ::fcntl(extraFd, F_DUPFD_CLOEXEC, 3);
        if (extraFd < 0) {
            fail();
        }
    }
    if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(errFd, STDERR_FILENO) < 0) {
        fail();
    }
    int keepUpTo = 2;
    if (extraFd >= 0) {
        // dup2 leaves the copy without FD_CLOEXEC; a descriptor that already
        // is 3 keeps its flags, so clear it there by hand. With the flag set
        // the program would start without its descriptor 3.
        if (extraFd == 3) {
            int flags = ::fcntl(3, F_GETFD);
            if (flags < 0 || ::fcntl(3, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
                fail();
            }
        } else if (::dup2(extraFd, 3) < 0) {
            fail();
        }
        keepUpTo = 3;
    }
    // Descriptors other threads opened without O_CLOEXEC (D-Bus file
    // descriptors, for one) must not leak into the program; the report pipe,
    // kept above them all, closes itself on exec.
    ::close_range(static_cast<unsigned>(keepUpTo) + 1, static_cast<unsigned>(reportFd) - 1, 0);
    ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
    ::execve(program, argv, environ);
    failExec(reportFd);
}

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::launch(
    ChildOptions options) {
    if (options.argv.empty()) {
        return std::unexpected(std::string("launch: no program"));
    }
    auto program = findExecutable(options.argv[0]);
    if (!program) {
        return std::unexpected("launch " + options.argv[0] + ": not found in PATH");
    }
    OwnedFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nullFd.get() < 0) {
        return std::unexpected(errnoText("open /dev/null", errno));
    }
    auto out = makePipe("stdout pipe");
    if (!out) {
        return std::unexpected(out.error());
    }
    auto err = makePipe("stderr pipe");
    if (!err) {
        return std::unexpected(err.error());
    }
    auto report = makePipe("exec report pipe");
    if (!report) {
        return std::unexpected(report.error());
    }
    // The child keeps the report pipe open until exec while it rearranges
    // descriptors 0..3 and closes the rest: put it out of their way.
    OwnedFd reportWrite(::fcntl(report->second.get(), F_DUPFD_CLOEXEC, kReportFdFloor));
    if (reportWrite.get() < 0) {
        return std::unexpected(errnoText("exec report pipe", errno));
    }
    report->second.reset();
    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (auto& arg : options.argv) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(errnoText("fork", errno));
    }
    if (pid == 0) {
        execChild(program->c_str(), argv.data(), nullFd.get(), out->second.get(), err->second.get(),
                  options.descriptor3, reportWrite.get(), parent);
    }
    out->second.reset();
    err->second.reset();
    reportWrite.reset();

    // The report pipe stays empty when exec succeeded (it closed on exec) and
    // carries the child's errno when it did not.
    int childErrno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report->first.get(), &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errnoText("launch " + options.argv[0], childErrno));
    }
    return std::make_shared<ChildProcess>(Passkey{}, pid, out->first.release(),
                                          err->first.release(), std::move(options.stderrSink));
}

ChildProcess::ChildProcess(Passkey, pid_t pid, int stdoutFd, int stderrFd,
                           std::function<void(std::span<const char>)> sink)
    : pid_(pid), stdoutFd_(stdoutFd) {
    stderrDrain_ = std::thread([stderrFd, sink = std::move(sink)] {
        OwnedFd fd(stderrFd);
        std::array<char, 4096> buffer{};
        while (true) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            if (sink) {
                sink(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
            }
        }
    });
}

ChildProcess::~ChildProcess() {
    kill();
    (void)wait();
    ::close(stdoutFd_);
}

void ChildProcess::kill() {
    std::lock_guard lock(mu_);
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
    }
}

std::expected<void, std::string> ChildProcess::wait() {
    {
        std::lock_guard lock(mu_);
        if (outcome_) {
            return *outcome_;
        }
    }
    // Wait without reaping, so kill() can still name the process safely;
    // reap under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard lock(mu_);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    if (stderrDrain_.joinable()) {
        stderrDrain_.join();
    }
    std::expected<void, std::string> outcome;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        outcome = std::unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        const char* description = ::sigdescr_np(WTERMSIG(status));
        std::string name =
            description != nullptr ? std::string(description) : std::to_string(WTERMSIG(status));
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        outcome = std::unexpected("signal: " + name);
    }
    std::lock_guard lock(mu_);
    outcome_ = outcome;
    return outcome;
}

}  // namespace vorrelin::core
