#pragma once
// Reading GStreamer's multipart JPEG stream (what multipartmux writes), and
// keeping only the head of a child's standard error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vorrelin::wayland {

// The largest image a part may announce.
inline constexpr std::int64_t kMaxImageBytes = 64 * 1024 * 1024;
// A header line longer than this is not from a multipart muxer; the stream is
// given up instead of growing the line without bound.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;

// Where bytes come from: read() gives 0 at the end of the stream.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) = 0;
};

// A pipe or any other descriptor (not owned).
class FdSource final : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) override;

  private:
    int fd_;
};

// Lines and exact byte counts from a source, through one buffer.
class BufferedReader {
  public:
    BufferedReader(ByteSource& source, std::size_t bufferSize);

    // Up to and including the next line feed. "EOF" when the stream ends
    // before one.
    std::expected<std::string, std::string> readLine();
    // Fills into completely; "unexpected EOF" when the stream ends first.
    std::expected<void, std::string> readFull(std::span<std::uint8_t> into);

  private:
    std::expected<bool, std::string> fill();

    ByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Hands every image of the stream to onImage, in a buffer of its own that the
// callback then owns, until an error ends the stream; returns that error.
std::string readMultipart(BufferedReader& reader,
                          const std::function<void(std::vector<std::uint8_t>)>& onImage);

// Passes on the first n bytes written and swallows the rest, always
// reporting every byte as written, so a child never sees a failed write on
// its standard error.
struct limitedWriter {
    std::string& w;
    std::int64_t n;

    std::size_t Write(std::span<const char> bytes);
};

}  // namespace vorrelin::wayland
