#pragma once
// Translations shared by both input back ends: controller key codes to Linux
// evdev key codes, typed characters to X keysyms, wheel deltas to steps, and
// screen fractions clamped to the screen. All of it is constant data and pure
// functions, so any thread may use it without a lock.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorrelin::desktop {

// evdev codes of the letters A..Z, indexed by (virtual-key code - 65). The
// evdev numbering follows the physical QWERTY layout, hence the jumps.
inline constexpr std::array<int, 26> letterCodes{
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,  // A..M
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,  // N..Z
};

struct VkEntry {
    std::int64_t vk;
    int evdev;
};

// Every virtual-key code outside the letter, digit 1..9 and F1..F10 ranges
// that has a key of its own, sorted by code. The generic and the left-hand
// modifiers share an evdev key (16 and 160 are both Left Shift).
inline constexpr std::array<VkEntry, 62> vkCodes{{
    {8, 14},   {9, 15},    {13, 28},  {16, 42},  {17, 29},  {18, 56},  {19, 119}, {20, 58},
    {27, 1},   {32, 57},   {33, 104}, {34, 109}, {35, 107}, {36, 102}, {37, 105}, {38, 103},
    {39, 106}, {40, 108},  {44, 99},  {45, 110}, {46, 111}, {48, 11},  {91, 125}, {92, 126},
    {93, 127}, {96, 82},   {97, 79},  {98, 80},  {99, 81},  {100, 75}, {101, 76}, {102, 77},
    {103, 71}, {104, 72},  {105, 73}, {106, 55}, {107, 78}, {109, 74}, {110, 83}, {111, 98},
    {122, 87}, {123, 88},  {144, 69}, {145, 70}, {160, 42}, {161, 54}, {162, 29}, {163, 97},
    {164, 56}, {165, 100}, {186, 39}, {187, 13}, {188, 51}, {189, 12}, {190, 52}, {191, 53},
    {192, 41}, {219, 26},  {220, 43}, {221, 27}, {222, 40}, {226, 86},
}};

// Keysyms of the two control characters that type keys rather than symbols.
inline constexpr std::uint32_t kKeysymTab = 0xFF09;
inline constexpr std::uint32_t kKeysymReturn = 0xFF0D;

// The evdev code of a controller key; below 1 when the key has none.
int vkToEvdev(std::int64_t vk);

// The X keysym that types one Unicode code point: Latin-1 printables are
// their own keysym, everything else goes through the Unicode keysym range.
std::uint32_t charKeysym(char32_t c);

// Wheel steps for a delta of 120 units per notch: negative means upward
// steps. A turn of less than a notch still makes one step its way.
std::int64_t wheelSteps(std::int64_t delta);

// value limited to 0..1 (NaN stays NaN: it is neither below 0 nor above 1).
double clamp01(double value);

// The code point that starts text, removing it from text (which must not be
// empty). A byte that does not start a well-formed UTF-8 sequence (stray
// continuation, overlong form, surrogate, beyond U+10FFFF, cut short) yields
// U+FFFD and only that one byte is consumed.
char32_t popCodePoint(std::string_view& text);

// The characters a typed text sends, in order: decoded as above, carriage
// returns left out so that "\r\n" types a single Return.
std::vector<char32_t> typedCharacters(std::string_view text);

}  // namespace vorrelin::desktop
