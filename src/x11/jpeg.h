#pragma once
// Baseline JPEG encoding of BGRX rows with libjpeg-turbo, fed a band of rows
// at a time. The grabber encodes each band of the screen as soon as the X
// server has written it, so the frame never exists whole in our memory and
// the encoder reads pixels straight where the server put them.

// jpeglib.h uses size_t and FILE without including their headers.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vorrelin::x11 {

// JPEG quality on the IJG 1..100 scale, the same for every frame whatever the
// bandwidth: it keeps a full-screen frame near 100-300 KB.
inline constexpr int kJpegQuality = 45;

// One image: rows top to bottom (all of them), then finish. Any failure
// sticks: later calls do nothing and finish() reports it. The bytes are
// those TurboJPEG's tjCompress2 makes of the same pixels (TJPF_BGRX, 4:2:0,
// kJpegQuality, default flags); the BGRX layout is read as is.
class JpegWriter {
  public:
    JpegWriter(int width, int height);
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    // `count` rows of 4-byte blue, green, red, unused pixels, `stride` bytes
    // apart.
    void write(const std::uint8_t* rows, std::size_t stride, int count);
    // The JPEG, once every row has been written.
    std::expected<std::vector<std::uint8_t>, std::string> finish();

  private:
    // libjpeg reports errors by a callback that must not return; it jumps
    // back to the call that failed. The functions that set the jump point
    // hold nothing that needs a destructor.
    struct ErrorManager {
        jpeg_error_mgr base;
        std::jmp_buf jump;
    };
    struct Destination {
        jpeg_destination_mgr base;
        std::vector<std::uint8_t>* out;
    };

    static void onError(j_common_ptr info);
    static void initDestination(j_compress_ptr info);
    static boolean emptyOutput(j_compress_ptr info);
    static void termDestination(j_compress_ptr info);
    void fail();

    jpeg_compress_struct info_{};
    ErrorManager errors_{};
    Destination destination_{};
    std::vector<std::uint8_t> out_;
    std::string error_;
    bool created_ = false;
};

}  // namespace vorrelin::x11
