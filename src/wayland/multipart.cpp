/*
 * Parses GStreamer's multipart stream through one buffer over a byte source. FdSource retries
 * reads interrupted by signals; BufferedReader keeps unread bytes between start_ and end_ and
 * serves whole lines and exact byte counts from them. readMultipart reads header lines until a
 * blank line follows a Content-Length, then reads that many bytes as one image, and repeats until
 * an error. limitedWriter caps how much of a child's standard error is kept.
 */
#include "wayland/multipart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/log.h"

namespace vorrelin::wayland {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // ASCII-only folding: adding 32 maps 'A' to 'a'.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would itself accept a '-', so without this check "--5" would parse to -5 and come
    // out as 5.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed and fit in 64 bits: "12abc" or a twenty-digit number gives
    // nullopt.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::expected<std::size_t, std::string> FdSource::read(std::span<std::uint8_t> into) {
    while (true) {
        ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        // Only EINTR retries; a 0 passes through as end of stream.
        if (errno != EINTR) {
            return std::unexpected(std::string("read: ") + std::strerror(errno));
        }
    }
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t bufferSize)
    : source_(source), buffer_(bufferSize) {}

std::expected<bool, std::string> BufferedReader::fill() {
    // Moves the unread bytes to the front so the single read below gets the largest free tail.
    if (start_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= start_;
        start_ = 0;
    }
    auto got = source_.read(std::span(buffer_).subspan(end_));
    if (!got) {
        return std::unexpected(got.error());
    }
    end_ += *got;
    return *got > 0;
}

std::expected<std::string, std::string> BufferedReader::readLine() {
    std::string line;
    while (true) {
        auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        auto stop = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        auto feed = std::find(begin, stop, static_cast<std::uint8_t>('\n'));
        if (feed != stop) {
            line.append(begin, feed + 1);
            start_ += static_cast<std::size_t>(feed + 1 - begin);
            return line;
        }
        // A partial line moves into line and the buffer empties, so each fill gets the whole
        // buffer.
        line.append(begin, stop);
        start_ = end_ = 0;
        if (line.size() > kMaxHeaderLine) {
            return std::unexpected(std::string("header line too long"));
        }
        auto more = fill();
        if (!more) {
            return std::unexpected(more.error());
        }
        // End of stream in mid-line drops the partial line.
        if (!*more) {
            return std::unexpected(std::string("EOF"));
        }
    }
}

std::expected<void, std::string> BufferedReader::readFull(std::span<std::uint8_t> into) {
    while (!into.empty()) {
        if (start_ == end_) {
            // Large images go straight from the source, past the buffer.
            if (into.size() >= buffer_.size()) {
                auto got = source_.read(into);
                if (!got) {
                    return std::unexpected(got.error());
                }
                if (*got == 0) {
                    return std::unexpected(std::string("unexpected EOF"));
                }
                into = into.subspan(*got);
                continue;
            }
            auto more = fill();
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                return std::unexpected(std::string("unexpected EOF"));
            }
        }
        std::size_t n = std::min(into.size(), end_ - start_);
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), n, into.begin());
        start_ += n;
        into = into.subspan(n);
    }
    return {};
}

std::string readMultipart(BufferedReader& reader,
                          const std::function<void(std::vector<std::uint8_t>)>& onImage) {
    while (true) {
        std::optional<std::int64_t> length;
        while (true) {
            auto read = reader.readLine();
            if (!read) {
                return read.error();
            }
            std::string_view line = *read;
            // Strips any CR/LF ending, so "\r\n" and "\n" lines are alike.
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
                line.remove_suffix(1);
            }
            // A blank line before any Content-Length, such as after a boundary, is skipped; after
            // one, it ends the headers.
            if (line.empty()) {
                if (length) {
                    break;
                }
                continue;
            }
            auto colon = line.find(':');
            // Boundary lines and other headers like Content-Type are ignored; the name is trimmed
            // and compared without case.
            if (colon == std::string_view::npos ||
                !equalsIgnoringCase(trimmed(line.substr(0, colon)), "Content-Length")) {
                continue;
            }
            std::string_view raw = line.substr(colon + 1);
            auto value = parseInteger(trimmed(raw));
            // Zero, negative or over 64 MiB ends the stream, quoting the raw value; a later valid
            // Content-Length in one block overrides an earlier.
            if (!value || *value < 1 || *value > kMaxImageBytes) {
                return fmt::format("bad Content-Length {}", core::quoted(raw));
            }
            length = value;
        }
        std::vector<std::uint8_t> image(static_cast<std::size_t>(*length));
        if (auto filled = reader.readFull(image); !filled) {
            return filled.error();
        }
        onImage(std::move(image));
    }
}

std::size_t limitedWriter::Write(std::span<const char> bytes) {
    // With n = 4096 and 5000 bytes written, 4096 are kept, n drops to 0 and 5000 is still
    // returned.
    if (n > 0) {
        auto kept = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), n);
        w.append(bytes.data(), static_cast<std::size_t>(kept));
        n -= kept;
    }
    return bytes.size();
}

}  // namespace vorrelin::wayland
