/*
 * Starts a private Xvfb process for a test, waits until it is ready, optionally lays RandR
 * monitors over its screen, and stops and reaps it when the Xvfb object is destroyed. start()
 * builds the whole argument vector before forking, so the child only redirects descriptors and
 * calls execvp. Xvfb gets the write end of a pipe on descriptor 3 and writes its display number
 * there once it accepts connections; start() waits on the read end for that line. The server's
 * error output goes to an unlinked temporary file, which is read back so a failed start can report
 * it. Once the Xvfb object holds the child's pid, every later failure destroys it, and its
 * destructor stops the child.
 */
#include "rigs/x11/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "x11/xcb.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;

// The descriptor the child gets the write end of the ready pipe on.
constexpr int kDisplayFd = 3;

// What the server wrote to its error output so far.
std::string readAll(int fd) {
    // Uses pread from offset 0 because the child's writes to stderr share this descriptor's file
    // offset, which is already at the end. A read error ends the loop the same way end of file
    // does and returns whatever was read so far.
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// Polls every 10 ms with WNOHANG so that a timeout is possible. It returns true once the child is
// reaped, and false if the deadline passes first.
bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means there is no such child left to wait for, for example because it was already
        // reaped, so it counts as gone.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Gives the server 2 s to exit on SIGTERM, then sends SIGKILL and waits up to 5 s more. The result
// of the second wait is not checked.
void stopChild(pid_t pid) {
    kill(pid, SIGTERM);
    if (!waitGone(pid, 2000ms)) {
        kill(pid, SIGKILL);
        waitGone(pid, 5000ms);
    }
}

// Defines the monitors through RandR 1.5. The first one takes over the
// screen's output, which removes the monitor RandR made for it; the others
// have no output of their own, as a client-defined monitor may.
std::expected<void, std::string> setMonitors(const std::string& display,
                                             const std::vector<XvfbMonitor>& monitors) {
    auto opened = x11::openDisplay(display);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    xcb_connection_t* c = opened->get();
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || randr->present == 0) {
        return std::unexpected(std::string("RandR missing"));
    }
    // Monitors (SetMonitor) exist only from RandR 1.5 on, so 1.5 is requested. A null reply is
    // reported the same way as a missing extension.
    x11::Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version) {
        return std::unexpected(std::string("RandR missing"));
    }
    x11::Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, opened->screen->root), nullptr));
    // The first monitor takes outputs[0], so at least one output is required.
    if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1) {
        return std::unexpected(std::string("RandR reports no output"));
    }
    const xcb_randr_output_t output =
        xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        // Each monitor is named by an atom "M0", "M1", … in order. only_if_exists is 0, so
        // InternAtom creates the atom if it does not exist yet.
        const std::string name = "M" + std::to_string(i);
        x11::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        if (!atom) {
            return std::unexpected(std::string("InternAtom failed"));
        }
        // Sent raw: libxcb 1.15's own xcb_randr_set_monitor miscounts the
        // request length and aborts. The monitor's outputs follow it.
        struct {
            std::uint8_t major;
            std::uint8_t minor;
            std::uint16_t length;
            xcb_window_t window;
            xcb_randr_monitor_info_t info;
            xcb_randr_output_t outputs[1];
        } request{};
        const XvfbMonitor& m = monitors[i];
        // Only the first monitor carries the screen's output; the rest list none.
        const std::uint16_t outputs = i == 0 ? 1 : 0;
        // The size is the 8-byte header (opcodes, length, window), then the monitor info, then 4
        // bytes per output. With the 24-byte xcb_randr_monitor_info_t that gives 36 bytes for the
        // first monitor and 32 for the others.
        const std::size_t size = 8 + sizeof(xcb_randr_monitor_info_t) + 4 * outputs;
        request.major = randr->major_opcode;
        request.minor = XCB_RANDR_SET_MONITOR;
        // X request lengths count 4-byte units, so 36 bytes becomes 9.
        request.length = static_cast<std::uint16_t>(size / 4);
        request.window = opened->screen->root;
        request.info.name = atom->atom;
        request.info.nOutput = outputs;
        request.info.x = static_cast<std::int16_t>(m.x);
        request.info.y = static_cast<std::int16_t>(m.y);
        request.info.width = static_cast<std::uint16_t>(m.width);
        request.info.height = static_cast<std::uint16_t>(m.height);
        // Assumes 0.25 mm per pixel, so a 640-pixel-wide monitor is reported as 160 mm.
        request.info.width_in_millimeters = static_cast<std::uint32_t>(m.width / 4);
        request.info.height_in_millimeters = static_cast<std::uint32_t>(m.height / 4);
        // This is filled even when nOutput is 0; size then stops before it, so it is not sent.
        request.outputs[0] = output;
        // xcb_send_request may use the two slots before the parts it gets.
        iovec parts[3] = {};
        parts[2] = {.iov_base = &request, .iov_len = size};
        // With XCB_REQUEST_RAW the buffer already holds its own header, so ext and opcode stay
        // empty. isvoid is 1 because SetMonitor has no reply.
        xcb_protocol_request_t protocol{.count = 1, .ext = nullptr, .opcode = 0, .isvoid = 1};
        const xcb_void_cookie_t cookie{
            xcb_send_request(c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &protocol)};
        // The request is sent checked, so xcb_request_check waits for the server and returns this
        // request's error. The loop therefore stops at the first monitor that is refused.
        x11::Error error(xcb_request_check(c, cookie));
        // A malformed raw request can break the whole connection instead of producing an error
        // reply, so the connection state is checked as well.
        if (error || xcb_connection_has_error(c) != 0) {
            return std::unexpected("RRSetMonitor: " + x11::requestFailureText(c, error.get()));
        }
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(XvfbOptions options) {
    std::vector<std::string> args{"Xvfb"};
    // Without a fixed number, no display argument is passed and -displayfd lets Xvfb pick the
    // first free display.
    if (options.displayNumber) {
        args.push_back(":" + std::to_string(*options.displayNumber));
    }
    args.insert(args.end(), {"-displayfd", std::to_string(kDisplayFd), "-nolisten", "tcp",
                             "-noreset", options.xinerama ? "+xinerama" : "-xinerama"});
    if (!options.xinerama) {
        // RandR answers Xinerama queries itself when Xinerama proper is off.
        args.insert(args.end(), {"-extension", "RANDR"});
    }
    if (!options.shm) {
        args.insert(args.end(), {"-extension", "MIT-SHM"});
    }
    args.insert(args.end(), {"-screen", "0", options.screen});
    // The pointers point into args, which stays alive until execvp. Building argv here keeps
    // allocation out of the forked child.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // The server's error output goes to a file that has no name from the
    // start, so nothing is left behind however the test ends.
    char logPath[] = "/tmp/vorrelin-xvfb-XXXXXX";
    // mkstemp fills in the XXXXXX in place, which is why logPath is a writable array rather than a
    // string literal. After unlink the file lives on only through logFd and the child's copy of
    // it.
    const int logFd = mkstemp(logPath);
    if (logFd < 0) {
        return std::unexpected(std::string("Xvfb: no log file"));
    }
    unlink(logPath);
    int ready[2];
    // O_CLOEXEC keeps both ends out of any other program this process starts. The child
    // deliberately duplicates the write end onto descriptor 3.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        close(logFd);
        return std::unexpected(std::string("Xvfb: no pipe"));
    }
    // PR_SET_PDEATHSIG only reacts to deaths that happen after it is set. Comparing against the
    // pid taken before fork lets the child catch a parent that already died in between.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        // Xvfb's stderr shares its file offset with logFd, which is why readAll uses pread.
        dup2(logFd, STDERR_FILENO);
        // dup2 leaves the copy without FD_CLOEXEC, so Xvfb inherits it.
        dup2(ready[1], kDisplayFd);
        execvp("Xvfb", argv.data());
        // This is only reached if execvp failed. _exit skips the atexit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    // The parent must drop its write end; otherwise read() on ready[0] would not see end of file
    // when Xvfb dies, and the loop would wait out the full 20 s.
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        close(logFd);
        return std::unexpected(std::string("Xvfb: fork failed"));
    }
    // The constructor is private, so make_unique cannot reach it. From here on, every early return
    // destroys server, which stops and reaps the child.
    std::unique_ptr<Xvfb> server(new Xvfb());
    server->pid_ = pid;

    // Xvfb writes the display number once it accepts connections.
    std::string answer;
    // The deadline is fixed once, and the remaining time is recomputed on each pass, so several
    // partial reads cannot stretch the total wait past 20 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answer.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
        // left is checked first because a negative poll timeout means waiting forever. A poll
        // timeout (0) or a poll error ends the wait.
        if (left <= 0ms || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[32];
        const ssize_t n = read(ready[0], buffer, sizeof buffer);
        // 0 is end of file: Xvfb exited, or closed descriptor 3, without writing a full line.
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    // The log is read only after the wait, so a failure message includes everything Xvfb printed.
    // On success the log is discarded.
    const std::string errors = readAll(logFd);
    close(logFd);
    if (answer.find('\n') == std::string::npos) {
        return std::unexpected("Xvfb did not come up: " + errors);
    }
    // atoi stops at the newline, so "1\n" gives 1 and the display ":1".
    server->number_ = std::atoi(answer.c_str());
    server->display_ = ":" + std::to_string(server->number_);
    if (!options.monitors.empty()) {
        if (auto set = setMonitors(server->display_, options.monitors); !set) {
            return std::unexpected(set.error());
        }
    }
    return server;
}

Xvfb::~Xvfb() {
    // pid_ is set only after a successful fork; it stays -1 otherwise, so there is nothing to
    // stop.
    if (pid_ > 0) {
        stopChild(pid_);
    }
}

}  // namespace vorrelin::testing
