/*
 * Translates controller input into what the back ends inject. It maps virtual-key codes to the
 * numbers vkToEvdev returns, characters to keysyms and wheel deltas to steps, clamps positions,
 * and decodes UTF-8 text into code points. vkToEvdev uses arithmetic for contiguous ranges,
 * letterCodes for letters, and a binary search in vkCodes for the rest. The static_asserts check
 * both tables at compile time.
 */
#include "desktop/keys.h"

#include <algorithm>

namespace vorrelin::desktop {
namespace {

// The lookup below is a binary search, so the table must stay sorted, and a
// missing row would leave a zero entry at the end.
constexpr bool sortedAndFull() {
    for (std::size_t i = 1; i < vkCodes.size(); ++i) {
        // A strictly increasing vk also rules out duplicate rows.
        if (vkCodes[i - 1].vk >= vkCodes[i].vk || vkCodes[i].evdev < 1) {
            return false;
        }
    }
    // The loop starts at 1, so the first row's evdev is checked here.
    return vkCodes.front().evdev >= 1;
}
static_assert(sortedAndFull());
// A letter left out of the initialiser would read as a zero Z.
static_assert(std::ranges::all_of(letterCodes, [](int code) { return code >= 1; }));

constexpr char32_t kReplacement = 0xFFFD;

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

int vkToEvdev(std::int64_t vk) {
    // The letter ranges index letterCodes directly, so 65 reads entry 0 and 90 reads entry 25.
    if (vk >= 65 && vk <= 90) {
        return letterCodes[static_cast<std::size_t>(vk - 65)];
    }
    if (vk >= 49 && vk <= 57) {
        // For example, 49 gives 2 and 57 gives 10. 48 is outside this range and goes to the table.
        return static_cast<int>(vk - 47);
    }
    if (vk >= 112 && vk <= 121) {
        // For example, 112 gives 59 and 121 gives 68.
        return static_cast<int>(vk - 53);
    }
    const auto* found = std::ranges::lower_bound(vkCodes, vk, {}, &VkEntry::vk);
    if (found != vkCodes.end() && found->vk == vk) {
        return found->evdev;
    }
    // 0 means no mapping.
    return 0;
}

std::uint32_t charKeysym(char32_t c) {
    if (c == 9) {
        return kKeysymTab;
    }
    if (c == 10) {
        return kKeysymReturn;
    }
    // Printable ASCII and 160–255 are their own keysyms.
    if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255)) {
        return c;
    }
    // Everything else, including other control characters and 127–159, takes the 0x1000000 + code
    // point form.
    return 0x1000000 + static_cast<std::uint32_t>(c);
}

std::int64_t wheelSteps(std::int64_t delta) {
    if (delta == 0) {
        return 0;
    }
    // For example, 240 gives -2 and -130 gives 1. A partial delta such as 50 still moves one step,
    // here -1, and the sign is flipped at return.
    std::int64_t notches = delta / 120;  // truncates toward zero
    if (notches == 0) {
        notches = delta > 0 ? 1 : -1;
    }
    return -notches;
}

double clamp01(double value) {
    // A NaN fails both comparisons and comes back unchanged.
    if (value < 0) {
        return 0;
    }
    if (value > 1) {
        return 1;
    }
    return value;
}

char32_t popCodePoint(std::string_view& text) {
    // The caller must pass non-empty text, since text[0] is read unchecked.
    const auto lead = static_cast<unsigned char>(text[0]);
    // Every error branch below consumes only the lead byte, so the following byte is decoded
    // afresh.
    if (lead < 0x80) {
        text.remove_prefix(1);
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The bounds on the second byte exclude overlong forms (E0, F0),
    // surrogates (ED) and code points past U+10FFFF (F4) in one check.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    // 0x80–0xC1 and 0xF5–0xFF are not valid leads and take the final else.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        text.remove_prefix(1);
        return kReplacement;
    }
    // A truncated sequence at the end yields one replacement per remaining byte.
    if (text.size() < length) {
        text.remove_prefix(1);
        return kReplacement;
    }
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < secondLow || second > secondHigh) {
        text.remove_prefix(1);
        return kReplacement;
    }
    // For example, C3 A9 gives (0x03 << 6) | 0x29, which is U+00E9.
    value = (value << 6) | (second & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (!continuation(next)) {
            text.remove_prefix(1);
            return kReplacement;
        }
        value = (value << 6) | (next & 0x3F);
    }
    text.remove_prefix(length);
    return value;
}

std::vector<char32_t> typedCharacters(std::string_view text) {
    std::vector<char32_t> characters;
    // Each code point consumes at least one byte, so text.size() bounds the count.
    characters.reserve(text.size());
    while (!text.empty()) {
        const char32_t c = popCodePoint(text);
        // Carriage returns are dropped, so "\r\n" types a single line feed.
        if (c != U'\r') {
            characters.push_back(c);
        }
    }
    return characters;
}

}  // namespace vorrelin::desktop
