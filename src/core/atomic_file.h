#pragma once
// Whole-file writes that a reader never sees half done: the content goes to
// "<path>.tmp" (created 0600), which is then renamed over the path.

#include <expected>
#include <string>
#include <string_view>

namespace vorrelin::core {

std::expected<void, std::string> writeFileAtomically(const std::string& path,
                                                     std::string_view content);

}  // namespace vorrelin::core
