#pragma once
// The host's command line.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorrelin::core {

inline constexpr std::string_view kDefaultServerURL = "ws://localhost:7000/ws";
inline constexpr std::string_view kDefaultSTUNURL = "stun:stun.l.google.com:19302";

struct Options {
    std::string server{kDefaultServerURL};
    std::string stun;
    std::string idfile;
    std::string id;
    std::string portaltoken;
};

// Parsing ended the process: what to print on stderr, and the exit status
// (0 after -h/-help, 2 after an error).
struct OptionsExit {
    int status;
    std::string text;
};

// Options take one or two dashes and their value as the next argument or
// after "="; the last occurrence wins; parsing stops at the first argument
// that is not an option, or after a lone "--".
std::expected<Options, OptionsExit> parseOptions(std::string_view program,
                                                 std::span<const std::string> args);

std::string usageText(std::string_view program);

// A preferred ID is exactly nine ASCII digits.
bool validHostID(std::string_view id);

// Comma-separated URLs, trimmed, empty pieces dropped; the default STUN URL
// when nothing is left.
std::vector<std::string> parseStun(std::string_view value);

}  // namespace vorrelin::core
