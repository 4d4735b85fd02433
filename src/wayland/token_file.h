#pragma once
// The portal's restore token, kept between runs in the file named by the
// -portaltoken option, so the person at the computer is not asked again
// every time.

#include <string>

namespace vorrelin::wayland {

// The longest token that is sent back to the portal.
inline constexpr std::size_t kMaxPortalToken = 512;

// Start-up only, before any portal session starts: the file's path; empty
// (the default) means no file is read or written.
void setPortalTokenPath(std::string path);
const std::string& portalTokenPath();

// The file's whole content with white space trimmed at both ends; empty when
// there is no path, the file cannot be read, or the text is longer than
// kMaxPortalToken bytes.
std::string readPortalToken(const std::string& path = portalTokenPath());

// Writes token, exactly, to "<path>.tmp" (0600) and renames it over path.
// Failures leave the old file as it was and are not reported.
void writePortalToken(const std::string& token, const std::string& path = portalTokenPath());

}  // namespace vorrelin::wayland
