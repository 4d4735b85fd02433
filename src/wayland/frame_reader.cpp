// The GStreamer frame reader: gst-launch-1.0 turns the portal's PipeWire
// stream into multipart JPEG on its standard output; each image becomes the
// latest frame of wl.

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/notify.h"
#include "wayland/multipart.h"
#include "wayland/screen_state.h"

namespace vorrelin::wayland {
namespace {

constexpr std::size_t kStdoutBuffer = 1024 * 1024;
constexpr std::int64_t kKeptStderr = 4096;
constexpr int kJpegQuality = 45;

constexpr const char* kGstMissingBody =
    "Nie mogę odczytać obrazu ekranu (GStreamer z obsługą PipeWire). Zainstaluj pakiety "
    "gstreamer1.0-tools i gstreamer1.0-pipewire.";

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first pipeline caps the rate at 10 pictures a second by dropping; the
// second takes whatever the stream delivers, for sources videorate cannot
// handle.
std::array<std::vector<std::string>, 2> pipelines(std::uint32_t node) {
    const std::vector<std::string> head{"-q", "pipewiresrc", "fd=3", "path=" + std::to_string(node),
                                        "!"};
    const std::vector<std::string> rate{"videorate", "drop-only=true", "max-rate=10", "!"};
    const std::vector<std::string> tail{"videoconvert",
                                        "!",
                                        "jpegenc",
                                        "quality=" + std::to_string(kJpegQuality),
                                        "!",
                                        "multipartmux",
                                        "boundary=kvxklatka",
                                        "!",
                                        "fdsink",
                                        "fd=1"};
    std::vector<std::string> first = head;
    first.insert(first.end(), rate.begin(), rate.end());
    first.insert(first.end(), tail.begin(), tail.end());
    std::vector<std::string> second = head;
    second.insert(second.end(), tail.begin(), tail.end());
    return {std::move(first), std::move(second)};
}

}  // namespace

void wlScreen::stream(sdbus::UnixFd file, std::uint32_t node,
                      std::chrono::steady_clock::duration quickEnd) {
    const auto lists = pipelines(node);
    for (std::size_t run = 0; run < lists.size(); ++run) {
        const auto launched = std::chrono::steady_clock::now();
        const std::string error = runGst(file.get(), lists[run]);
        bool stopped = false;
        {
            std::lock_guard lock(mu);
            stopped = !running && !starting;
        }
        if (stopped) {
            return;
        }
        core::log("wayland: GStreamer ended: {}", error);
        if (std::chrono::steady_clock::now() - launched > quickEnd) {
            break;
        }
    }
    core::notify("Vorrelin", kGstMissingBody);
    {
        std::lock_guard lock(mu);
        refused = true;
    }
    stop();
}

std::string wlScreen::runGst(int file, const std::vector<std::string>& args) {
    std::string keptStderr;
    limitedWriter head{keptStderr, kKeptStderr};
    core::ChildOptions options{
        .argv = {"gst-launch-1.0"},
        .descriptor3 = file,
        .stderrSink = [&head](std::span<const char> bytes) { head.Write(bytes); },
    };
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto launched = core::ChildProcess::launch(std::move(options));
    if (!launched) {
        return launched.error();
    }
    const std::shared_ptr<core::ChildProcess>& child = *launched;
    // A stop that came between the launch and now found no child to kill;
    // this one must not outlive the session, so it goes at once.
    bool stoppedMeanwhile = false;
    {
        std::lock_guard lock(mu);
        stoppedMeanwhile = !running && !starting;
        if (!stoppedMeanwhile) {
            gst = child;
        }
    }
    if (stoppedMeanwhile) {
        child->kill();
    }

    FdSource pipe(child->stdoutFd());
    BufferedReader reader(pipe, kStdoutBuffer);
    const std::string readError = readMultipart(reader, [this](std::vector<std::uint8_t> image) {
        // Moved, not copied: the bytes stay where the reader put them.
        desktop::Frame fresh = std::make_shared<const std::vector<std::uint8_t>>(std::move(image));
        desktop::Frame previous;
        {
            std::lock_guard lock(mu);
            previous = std::exchange(frame, std::move(fresh));
            frameAt = std::chrono::steady_clock::now();
        }
    });

    child->kill();
    auto waited = child->wait();
    const std::string waitText = waited ? std::string("<nil>") : waited.error();
    // Written by the drain thread, which wait() has joined.
    const std::string_view text = trimmed(keptStderr);
    if (text.empty()) {
        return fmt::format("{} / {}", readError, waitText);
    }
    return fmt::format("{} / {}: {}", readError, waitText, text);
}

}  // namespace vorrelin::wayland
