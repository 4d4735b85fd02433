#pragma once
// A private X server for one test program: Xvfb on a free display number
// (chosen by Xvfb itself through -displayfd), gone when the object is.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorrelin::testing {

// A monitor within the root window, as RandR describes one; Xinerama then
// reports the monitors in the order given.
struct XvfbMonitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct XvfbOptions {
    // "WIDTHxHEIGHTxDEPTH" of the one X screen.
    std::string screen = "640x480x24";
    // Several monitors on that screen, the way desktops set them up today
    // (Xvfb's own multi-screen Xinerama stacks every screen at 0,0). Empty:
    // one monitor covering the screen.
    std::vector<XvfbMonitor> monitors{};
    bool xinerama = true;  // false: no Xinerama at all, neither own nor RandR's
    bool shm = true;       // false starts the server without MIT-SHM
    // A display number to take instead of the first free one: a server that
    // comes back where the previous one was.
    std::optional<int> displayNumber{};
};

class Xvfb {
  public:
    // Starts the server and waits until it accepts connections. Fails with
    // the server's own error output when it does not come up.
    static std::expected<std::unique_ptr<Xvfb>, std::string> start(XvfbOptions options = {});

    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // Stops the server (SIGTERM, SIGKILL after two seconds) and reaps it.
    ~Xvfb();

    // ":N", for DISPLAY or xcb_connect.
    const std::string& display() const { return display_; }
    int displayNumber() const { return number_; }
    // The server process, for measuring what it spends.
    pid_t pid() const { return pid_; }

  private:
    Xvfb() = default;

    pid_t pid_ = -1;
    int number_ = -1;
    std::string display_;
};

}  // namespace vorrelin::testing
