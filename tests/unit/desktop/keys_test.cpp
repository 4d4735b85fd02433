/*
 * Checks the pure translation helpers of the input side: vkToEvdev maps virtual-key codes to evdev
 * codes through ranges and the vkCodes table, charKeysym turns a character into a keysym,
 * wheelSteps turns a wheel delta into notches, clamp01 limits a coordinate, and typedCharacters
 * decodes UTF-8 text for typing.
 */
#include "desktop/keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorrelin::desktop {
namespace {

// Unknown codes, negatives and values outside both the ranges and the table give 0. The last case
// adds 2^32 to a letter code, so narrowing it to 32 bits would turn it back into a valid letter.
TEST(VkToEvdev, TranslatesEachRangeAndTheTable) {
    struct Case {
        std::int64_t vk;
        int evdev;
    };
    const Case cases[] = {
        {65, 30},
        {90, 44},
        {77, 50},  // letters, both ends
        {48, 11},  // digit 0 comes from the table
        {49, 2},
        {57, 10},  // digits 1..9
        {112, 59},
        {121, 68},  // F1..F10
        {122, 87},
        {123, 88},  // F11, F12 from the table
        {8, 14},
        {226, 86},  // first and last table rows
        {16, 42},
        {160, 42},
        {17, 29},
        {162, 29},  // generic and left modifiers agree
        {0, 0},
        {-1, 0},
        {12, 0},
        {108, 0},
        {255, 0},
        {47, 0},
        {58, 0},
        {64, 0},
        {91, 125},
        {111, 98},
        {124, 0},
        {std::numeric_limits<std::int64_t>::min(), 0},
        {std::numeric_limits<std::int64_t>::max(), 0},
        {65 + (std::int64_t{1} << 32), 0},  // no narrowing on the way in
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vkToEvdev(c.vk), c.evdev) << "vk " << c.vk;
    }
}

// Every vkCodes row must be reachable, so no range check may capture a code that the table also
// lists.
TEST(VkToEvdev, FindsEveryTableRow) {
    for (const VkEntry& entry : vkCodes) {
        EXPECT_EQ(vkToEvdev(entry.vk), entry.evdev) << "vk " << entry.vk;
    }
}

// Printable Latin-1 maps to its own code, and tab and newline have keysyms of their own; every
// other character, controls and DEL included, becomes 0x1000000 plus its code point, so U+20AC
// gives 0x10020AC.
TEST(CharKeysym, LatinOneIsItselfTheRestUnicodeKeysyms) {
    struct Case {
        char32_t c;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {U'a', 97},
        {U' ', 32},
        {U'~', 126},
        {U'\u00E9', 233},
        {U'\u00A0', 160},
        {U'\u00FF', 255},
        {U'\t', 0xFF09},
        {U'\n', 0xFF0D},
        {0x7F, 0x100007F},
        {0x9F, 0x100009F},
        {0x00, 0x1000000},
        {0x0D, 0x100000D},
        {0x1F, 0x100001F},
        {U'\u20AC', 0x10020AC},
        {U'\U0001F600', 0x101F600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charKeysym(c.c), c.keysym) << "U+" << std::hex << static_cast<int>(c.c);
    }
}

// The result is delta / 120 truncated toward zero, at least one notch for any non-zero delta, with
// the sign flipped: 359 / 120 is 2.99, truncated to 2, giving -2, and 1 gives at least one notch,
// so -1. Dividing the minimum by -120 avoids negating it first, which would overflow.
TEST(WheelSteps, NotchesTowardZeroAtLeastOneAndUpIsNegative) {
    struct Case {
        std::int64_t delta;
        std::int64_t steps;
    };
    const Case cases[] = {
        {120, -1},
        {1, -1},
        {119, -1},
        {-1, 1},
        {240, -2},
        {359, -2},
        {-250, 2},
        {0, 0},
        {-120, 1},
        {3000, -25},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() / -120},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wheelSteps(c.delta), c.steps) << "delta " << c.delta;
    }
}

// EXPECT_EQ treats -0.0 and 0 as equal, so the sign of zero goes unchecked; NaN passes through and
// is checked on its own because it never compares equal.
TEST(Clamp01, LimitsToTheUnitRange) {
    struct Case {
        double in;
        double out;
    };
    const Case cases[] = {
        {-0.5, 0},
        {1.7, 1},
        {0.25, 0.25},
        {0, 0},
        {1, 1},
        {-0.0, 0},
        {std::numeric_limits<double>::infinity(), 1},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clamp01(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(clamp01(std::nan(""))));
}

TEST(TypedCharacters, DecodesUtf8ReplacingBadBytesAndSkippingCarriageReturns) {
    struct Case {
        std::string text;
        std::u32string characters;
    };
    const Case cases[] = {
        {"a\r\nb", U"a\nb"},
        {"\r", U""},
        {"h\xC3\xA9llo\xE2\x82\xAC", U"h\u00E9llo\u20AC"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\t\n", U"\t\n"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        // Each byte that starts no valid sequence is one U+FFFD, then the
        // next byte is read afresh.
        {"\x80", U"\uFFFD"},
        {"\xFF"
         "a",
         U"\uFFFDa"},
        {"\xC3", U"\uFFFD"},  // cut short at the end
        {"\xE2\x82"
         "a",
         U"\uFFFD\uFFFDa"},                                 // cut short before a letter
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate U+D800
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"\xEF\xBF\xBD", U"\uFFFD"},  // a real U+FFFD
        {"\xC3\r", U"\uFFFD"},        // the CR after a bad byte still goes
    };
    // Converting to u32string lets a failing case print as one whole string.
    for (const Case& c : cases) {
        const std::vector<char32_t> got = typedCharacters(c.text);
        EXPECT_EQ(std::u32string(got.begin(), got.end()), c.characters) << c.text;
    }
}

}  // namespace
}  // namespace vorrelin::desktop
