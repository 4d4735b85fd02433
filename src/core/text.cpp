/*
 * Decodes hex text into bytes and writes a whole buffer to a descriptor through POSIX write.
 * decodeHex relies on hexDigitValue for each digit and fails on the first bad one. writeAll loops
 * until every byte is accepted or write reports an error other than EINTR.
 */
#include "core/text.h"

#include <unistd.h>

#include <cerrno>

namespace vorrelin::core {

std::optional<int> hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
    // Rejecting odd lengths first keeps text[i + 1] in range. Empty text decodes to an empty
    // vector.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = hexDigitValue(text[i]);
        const auto low = hexDigitValue(text[i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        // For example, "aF" gives 10 << 4 | 15, which is 0xAF.
        bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    return bytes;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as failure so the loop cannot spin forever. Bytes already
        // written stay written.
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vorrelin::core
