#pragma once
// Small byte-level helpers shared by several modules.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorrelin::core {

// The value of one hexadecimal digit of either letter case.
std::optional<int> hexDigitValue(char c);

// Hex digits of either case, an even number of them, nothing else.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text);

// Writes all of bytes to fd, retrying after interruptions and short writes;
// false when the descriptor refuses them.
bool writeAll(int fd, std::string_view bytes);

}  // namespace vorrelin::core
