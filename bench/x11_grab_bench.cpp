// Grab + encode of a 1920x1080 X screen (x11CaptureJPEG) against two
// references measured in the same run on the same screen:
//  - the floor: TurboJPEG encoding alone of the same pixels, with a reused
//    handle, no X traffic and no copies;
//  - ffmpeg's x11grab with the mjpeg encoder, per frame, as CPU time of the
//    ffmpeg process (the marginal cost of 100 more frames, so its start-up
//    does not count).
// The screen is a private Xvfb showing a desktop-like picture: a window of
// text, a photo-like area with sensor noise, flat panels. Prints the JPEG
// size per frame of each and the ratios. Needs Xvfb and ffmpeg on PATH.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fastest_run_reporter.h"
#include "rigs/x11/test_client.h"
#include "rigs/x11/xvfb.h"
#include "x11/capture.h"

namespace {

using vorrelin::testing::XTestClient;
using vorrelin::testing::Xvfb;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// ffmpeg's mjpeg quantiser scale (-q:v, 2 best .. 31 worst); 10 gives frames
// about the size of ours at IJG quality 45 on this picture (see the output).
constexpr int kFfmpegQscale = 10;

std::string gDisplay;
pid_t gServer = -1;
std::vector<std::uint8_t> gPixels;  // the grabbed screen, BGRX
double gOursBytes = 0;
double gFloorBytes = 0;

struct Painter {
    std::vector<std::uint8_t>& px;
    void set(int x, int y, int r, int g, int b) {
        const auto i = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4;
        px[i] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
        px[i + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
        px[i + 2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    }
    void rect(int x0, int y0, int w, int h, int r, int g, int b) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                set(x, y, r, g, b);
            }
        }
    }
};

// A desktop: wallpaper gradient, a text window with a title bar, a photo,
// a side panel of icons and a task bar.
std::vector<std::uint8_t> desktopPicture() {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kWidth) * kHeight * 4);
    Painter p{px};
    std::mt19937 random(20240607);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            p.set(x, y, 40 + x / 30, 70 + y / 20, 120 + (x + y) / 40);
        }
    }
    // Text window: 1000x900 at (40, 60), title bar, 8x16 glyph cells.
    p.rect(40, 60, 1000, 900, 250, 250, 250);
    p.rect(40, 60, 1000, 32, 60, 60, 66);
    std::uniform_int_distribution<int> wordLength(2, 9);
    std::uniform_int_distribution<int> coin(0, 99);
    for (int line = 0; line < 50; ++line) {
        const int top = 110 + line * 17;
        int x = 60;
        while (x < 1010) {
            const int letters = wordLength(random);
            for (int l = 0; l < letters && x + 8 < 1020; ++l, x += 8) {
                // Strokes of a glyph: a few vertical and horizontal runs.
                for (int s = 0; s < 3; ++s) {
                    const bool vertical = coin(random) < 50;
                    const int sx = x + 1 + coin(random) % 6;
                    const int sy = top + 3 + coin(random) % 9;
                    for (int k = 0; k < (vertical ? 9 : 5); ++k) {
                        const int gx = vertical ? sx : std::min(sx + k, x + 7);
                        const int gy = vertical ? std::min(sy + k, top + 14) : sy;
                        p.set(gx, gy, 30, 30, 35);
                    }
                }
            }
            x += 8;  // the space between words
        }
    }
    // Photo-like area: sky, hills and grass with noise, 760x500 at (1100, 80).
    std::normal_distribution<double> noise(0, 6);
    for (int y = 0; y < 500; ++y) {
        for (int x = 0; x < 760; ++x) {
            const double hill = 260 + 60 * std::sin(x / 90.0) + 25 * std::sin(x / 23.0 + 1);
            double r;
            double g;
            double b;
            if (y < hill) {
                r = 110 + y * 0.3;
                g = 160 + y * 0.2;
                b = 230 - y * 0.1;
            } else {
                const double t = (y - hill) / 240.0;
                r = 60 + 40 * std::sin(x / 7.0 + y / 11.0) * (1 - t);
                g = 120 + 50 * t + 20 * std::sin(y / 5.0);
                b = 40 + 10 * t;
            }
            p.set(1100 + x, 80 + y, static_cast<int>(r + noise(random)),
                  static_cast<int>(g + noise(random)), static_cast<int>(b + noise(random)));
        }
    }
    // Icons on a side panel and a task bar.
    p.rect(1100, 620, 760, 360, 236, 236, 240);
    for (int i = 0; i < 24; ++i) {
        p.rect(1120 + (i % 8) * 92, 640 + (i / 8) * 110, 64, 64, 40 + i * 8, 200 - i * 6,
               90 + (i * 37) % 160);
    }
    p.rect(0, kHeight - 40, kWidth, 40, 32, 34, 40);
    for (int i = 0; i < 10; ++i) {
        p.rect(8 + i * 48, kHeight - 34, 28, 28, 200 - i * 10, 120 + i * 8, 60 + i * 15);
    }
    return px;
}

void BM_GrabEncode(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto jpeg = vorrelin::x11::x11CaptureJPEG(gDisplay);
        if (!jpeg) {
            state.SkipWithError(jpeg.error().c_str());
            return;
        }
        bytes = jpeg->size();
        benchmark::DoNotOptimize(jpeg->data());
    }
    gOursBytes = static_cast<double>(bytes);
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeFloor(benchmark::State& state) {
    tjhandle encoder = tjInitCompress();
    unsigned long size = 0;
    for (auto _ : state) {
        unsigned char* jpeg = nullptr;
        tjCompress2(encoder, gPixels.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &jpeg, &size,
                    TJSAMP_420, vorrelin::x11::kJpegQuality, 0);
        benchmark::DoNotOptimize(jpeg);
        tjFree(jpeg);
    }
    tjDestroy(encoder);
    gFloorBytes = static_cast<double>(size);
    state.counters["jpeg_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_GrabEncode)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(1.0);
BENCHMARK(BM_EncodeFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(1.0);

struct FfmpegRun {
    double cpuSeconds = 0;
    double serverCpuSeconds = 0;
    std::uintmax_t bytes = 0;
};

// User plus system time of the X server so far, from /proc (10 ms ticks:
// only differences over many frames mean anything).
double serverCpuSeconds() {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(gServer) + "/stat").c_str(), "r");
    if (stat == nullptr) {
        return 0;
    }
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // Fields 14 and 15 (utime, stime) follow the ")" that ends the name.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    unsigned long user = 0;
    unsigned long system = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The X server's CPU per frame of x11CaptureJPEG, over `frames` frames.
double serverCpuPerGrab(int frames) {
    const double before = serverCpuSeconds();
    for (int i = 0; i < frames; ++i) {
        benchmark::DoNotOptimize(vorrelin::x11::x11CaptureJPEG(gDisplay));
    }
    return (serverCpuSeconds() - before) / frames;
}

double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string ffmpegCommand(int frames, const std::string& output) {
    return "timeout 120 ffmpeg -nostdin -loglevel error -y -f x11grab -draw_mouse 0 -framerate 30 "
           "-video_size " +
           std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + gDisplay +
           "+0,0 -frames:v " + std::to_string(frames) + " -c:v mjpeg -pix_fmt yuvj420p -q:v " +
           std::to_string(kFfmpegQscale) + " -f mjpeg " + output;
}

// One ffmpeg process of `frames` frames: its CPU time and output size.
std::optional<FfmpegRun> runFfmpeg(int frames) {
    const std::string output = "/tmp/vorrelin-bench-" + std::to_string(getpid()) + ".mjpeg";
    const std::string command = ffmpegCommand(frames, output);
    const double before = childCpuSeconds();
    const double serverBefore = serverCpuSeconds();
    const int status = std::system(command.c_str());
    const double after = childCpuSeconds();
    const double serverAfter = serverCpuSeconds();
    if (status != 0) {
        std::fprintf(stderr, "ffmpeg failed (%d): %s\n", status, command.c_str());
        return std::nullopt;
    }
    std::error_code error;
    const auto bytes = std::filesystem::file_size(output, error);
    std::filesystem::remove(output, error);
    return FfmpegRun{after - before, serverAfter - serverBefore, bytes};
}

}  // namespace

int main(int argc, char** argv) {
    auto server = Xvfb::start({.screen = "1920x1080x24"});
    if (!server) {
        std::fprintf(stderr, "x11_grab_bench: %s\n", server.error().c_str());
        return 1;
    }
    gDisplay = (*server)->display();
    gServer = (*server)->pid();
    auto client = XTestClient::connect(gDisplay);
    if (!client) {
        std::fprintf(stderr, "x11_grab_bench: %s\n", client.error().c_str());
        return 1;
    }
    const std::vector<std::uint8_t> picture = desktopPicture();
    (*client)->putImage(0, 0, kWidth, kHeight, picture);
    auto grabbed = vorrelin::x11::CaptureScreen(gDisplay);
    if (!grabbed) {
        std::fprintf(stderr, "x11_grab_bench: %s\n", grabbed.error().c_str());
        return 1;
    }
    gPixels.assign(grabbed->bgrx().begin(), grabbed->bgrx().end());

    const auto fastest = vorrelin::bench::runInterleaved(argc, argv);
    if (!fastest) {
        return 1;
    }

    // ffmpeg: the difference between 110 and 10 frames, best of three pairs.
    double ffmpegCpu = std::numeric_limits<double>::infinity();
    double ffmpegServerCpu = std::numeric_limits<double>::infinity();
    double ffmpegBytes = 0;
    for (int round = 0; round < 3; ++round) {
        const auto few = runFfmpeg(10);
        const auto many = runFfmpeg(110);
        if (!few || !many) {
            return 1;
        }
        ffmpegCpu = std::min(ffmpegCpu, (many->cpuSeconds - few->cpuSeconds) / 100);
        // The server's share is small per frame and its clock ticks are
        // 10 ms: the whole of each long run, not a difference of two.
        ffmpegServerCpu = std::min(ffmpegServerCpu, many->serverCpuSeconds / 110);
        ffmpegBytes = static_cast<double>(many->bytes - few->bytes) / 100;
    }
    double oursServerCpu = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3; ++round) {
        oursServerCpu = std::min(oursServerCpu, serverCpuPerGrab(100));
    }

    const auto ours = fastest->find("BM_GrabEncode");
    const auto floor = fastest->find("BM_EncodeFloor");
    if (ours == fastest->end() || floor == fastest->end()) {
        return 1;
    }
    std::printf("\n1920x1080 desktop picture, fastest run of each, per frame:\n");
    std::printf("  grab+encode (x11CaptureJPEG): %6.2f ms cpu  %6.2f ms real  %7.0f bytes\n",
                ours->second.cpu * 1e3, ours->second.real * 1e3, gOursBytes);
    std::printf("  floor (TurboJPEG alone):      %6.2f ms cpu  %6.2f ms real  %7.0f bytes\n",
                floor->second.cpu * 1e3, floor->second.real * 1e3, gFloorBytes);
    std::printf("  ffmpeg x11grab + mjpeg:       %6.2f ms cpu                  %7.0f bytes\n",
                ffmpegCpu * 1e3, ffmpegBytes);
    std::printf("  X server's cpu meanwhile: %.2f ms for grab+encode, %.2f ms for ffmpeg\n",
                oursServerCpu * 1e3, ffmpegServerCpu * 1e3);
    std::printf("  ffmpeg command: %s\n", ffmpegCommand(110, "OUT.mjpeg").c_str());
    std::printf("ratio grab+encode / floor: %.3fx (cpu), %.3fx (real)   target <= 1.15x\n",
                ours->second.cpu / floor->second.cpu, ours->second.real / floor->second.real);
    std::printf(
        "ratio grab+encode / ffmpeg: %.3fx (cpu), %.3fx (cpu with the X server's)   "
        "target < 1x\n",
        ours->second.cpu / ffmpegCpu,
        (ours->second.cpu + oursServerCpu) / (ffmpegCpu + ffmpegServerCpu));
    return 0;
}
