#include "x11/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace vorrelin::x11 {
namespace {

std::vector<std::uint8_t> noise(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 random(7);
    for (auto& byte : pixels) {
        byte = static_cast<std::uint8_t>(random());
    }
    return pixels;
}

std::vector<std::uint8_t> turboJpeg(const std::vector<std::uint8_t>& pixels, int width,
                                    int height) {
    struct Destroy {
        void operator()(void* handle) const { tjDestroy(handle); }
    };
    const std::unique_ptr<void, Destroy> encoder(tjInitCompress());
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(encoder.get(), pixels.data(), width, width * 4, height, TJPF_BGRX, &jpeg,
                          &size, TJSAMP_420, kJpegQuality, 0),
              0);
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

// Whatever bands the rows come in, the image is TurboJPEG's, byte for byte:
// the same picture the grabber would get through TurboJPEG itself. Sizes off
// the 16-pixel MCU grid exercise the partial blocks at the edges.
TEST(JpegWriter, MakesTurboJpegsBytesFromRowsInAnyBands) {
    struct Case {
        int width, height, band;
    };
    const Case cases[] = {{100, 70, 1}, {100, 70, 7}, {100, 70, 64}, {100, 70, 70},
                          {1, 1, 1},    {33, 17, 16}, {640, 48, 32}};
    for (const Case& c : cases) {
        const auto pixels = noise(c.width, c.height);
        JpegWriter writer(c.width, c.height);
        const std::size_t stride = static_cast<std::size_t>(c.width) * 4;
        for (int row = 0; row < c.height; row += c.band) {
            writer.write(pixels.data() + stride * static_cast<std::size_t>(row), stride,
                         std::min(c.band, c.height - row));
        }
        auto jpeg = writer.finish();
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
        EXPECT_EQ(*jpeg, turboJpeg(pixels, c.width, c.height))
            << c.width << "x" << c.height << " in bands of " << c.band;
    }
}

TEST(JpegWriter, ReportsTheEncodersErrors) {
    JpegWriter empty(0, 10);
    auto none = empty.finish();
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().starts_with("JPEG: ")) << none.error();

    const auto pixels = noise(16, 16);
    JpegWriter short_(16, 16);
    short_.write(pixels.data(), 64, 8);  // half the rows
    auto cut = short_.finish();
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("JPEG: ")) << cut.error();
}

}  // namespace
}  // namespace vorrelin::x11
