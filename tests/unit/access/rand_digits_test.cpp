#include "access/rand_digits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace vorrelin::access {
namespace {

// Over all 256 byte values every digit comes up, 0 to 5 26 times each and
// 6 to 9 25 times each, and nothing but digits does.
TEST(RandDigits, ByteToDigitMappingCoversDigitsWithKnownBias) {
    std::array<int, 10> counts{};
    for (int b = 0; b < 256; ++b) {
        const char digit = digitForByte(static_cast<std::uint8_t>(b));
        ASSERT_TRUE(digit >= '0' && digit <= '9') << "byte " << b;
        EXPECT_EQ(digit - '0', b % 10) << "byte " << b;
        ++counts[digit - '0'];
    }
    EXPECT_EQ(counts, (std::array<int, 10>{26, 26, 26, 26, 26, 26, 25, 25, 25, 25}));
}

TEST(RandDigits, GivesExactlyNDigits) {
    for (std::size_t n : {0, 1, 6, 1000}) {
        const std::string digits = randDigits(n);
        EXPECT_EQ(digits.size(), n);
        EXPECT_TRUE(std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
            << digits;
    }
}

}  // namespace
}  // namespace vorrelin::access
