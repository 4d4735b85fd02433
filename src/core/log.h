#pragma once
// The host's log: standard error, one line per event, "YYYY/MM/DD HH:MM:SS message".
// No levels, no prefix, no source position; each line reaches stderr in one write.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vorrelin::core {

// Writes one log line; a line feed is added when the message lacks one.
void logLine(std::string_view message);

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// A text in double quotes with special characters escaped, for log texts that
// show outside input ("%q").
std::string quoted(std::string_view text);

}  // namespace vorrelin::core
