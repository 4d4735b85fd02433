#include "x11/jpeg.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vorrelin::x11 {
namespace {

// Output grows in steps of this much; a full-screen frame fits in a few.
constexpr std::size_t kOutputStep = 256 * 1024;
// Rows handed to libjpeg per call: the MCU height of 4:2:0 times two.
constexpr int kRowsPerCall = 32;

}  // namespace

JpegWriter::JpegWriter(int width, int height) {
    info_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = &JpegWriter::onError;
    if (setjmp(errors_.jump) != 0) {
        fail();
        return;
    }
    jpeg_create_compress(&info_);
    created_ = true;
    destination_.base.init_destination = &JpegWriter::initDestination;
    destination_.base.empty_output_buffer = &JpegWriter::emptyOutput;
    destination_.base.term_destination = &JpegWriter::termDestination;
    destination_.out = &out_;
    info_.dest = &destination_.base;
    info_.image_width = static_cast<JDIMENSION>(width);
    info_.image_height = static_cast<JDIMENSION>(height);
    info_.input_components = 4;
    info_.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info_);  // YCbCr 4:2:0, baseline Huffman tables
    jpeg_set_quality(&info_, kJpegQuality, TRUE);
    // TurboJPEG's own choice for compression: the fast integer DCT, which
    // costs next to nothing in quality at this level.
    info_.dct_method = JDCT_IFAST;
    jpeg_start_compress(&info_, TRUE);
}

JpegWriter::~JpegWriter() {
    if (created_) {
        jpeg_destroy_compress(&info_);
    }
}

void JpegWriter::fail() {
    if (error_.empty()) {
        std::array<char, JMSG_LENGTH_MAX> message{};
        errors_.base.format_message(reinterpret_cast<j_common_ptr>(&info_), message.data());
        error_ = std::string("JPEG: ") + message.data();
    }
    if (created_) {
        jpeg_abort_compress(&info_);
    }
}

void JpegWriter::onError(j_common_ptr info) {
    // The error manager is the first member of ErrorManager.
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void JpegWriter::initDestination(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    destination->out->resize(kOutputStep);
    destination->base.next_output_byte = destination->out->data();
    destination->base.free_in_buffer = destination->out->size();
}

boolean JpegWriter::emptyOutput(j_compress_ptr info) {
    // Called with the whole buffer full, whatever free_in_buffer says.
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    const std::size_t used = destination->out->size();
    destination->out->resize(used + kOutputStep);
    destination->base.next_output_byte = destination->out->data() + used;
    destination->base.free_in_buffer = kOutputStep;
    return TRUE;
}

void JpegWriter::termDestination(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    destination->out->resize(destination->out->size() - destination->base.free_in_buffer);
}

void JpegWriter::write(const std::uint8_t* rows, std::size_t stride, int count) {
    if (!error_.empty()) {
        return;
    }
    if (setjmp(errors_.jump) != 0) {
        fail();
        return;
    }
    // libjpeg takes rows as non-const pointers but only reads them.
    std::array<JSAMPROW, kRowsPerCall> pointers{};
    for (int done = 0; done < count;) {
        const int batch = std::min(kRowsPerCall, count - done);
        for (int i = 0; i < batch; ++i) {
            pointers[static_cast<std::size_t>(i)] =
                const_cast<JSAMPROW>(rows + static_cast<std::size_t>(done + i) * stride);
        }
        done += static_cast<int>(
            jpeg_write_scanlines(&info_, pointers.data(), static_cast<JDIMENSION>(batch)));
    }
}

std::expected<std::vector<std::uint8_t>, std::string> JpegWriter::finish() {
    if (error_.empty()) {
        if (setjmp(errors_.jump) != 0) {
            fail();
        } else {
            jpeg_finish_compress(&info_);
        }
    }
    if (!error_.empty()) {
        return std::unexpected(error_);
    }
    return std::move(out_);
}

}  // namespace vorrelin::x11
