#pragma once
// The process-wide frame source: the one place capture loops get screen images
// from, whichever back end produces them.
//
// Contract of a source:
//  - it answers one complete JPEG image, or an error meaning "no frame now"
//    (no display yet, first frame not ready, ...); callers only test for it;
//  - the bytes may be shared with the source and with other callers (a source
//    may hand everybody the same latest image), so nobody changes them: a
//    source publishes a newer image as a new buffer, never by rewriting one it
//    has handed out;
//  - it is called by several capture loops at once and must be safe for that.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorrelin::desktop {

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
using FrameResult = std::expected<Frame, std::string>;
using FrameSource = std::function<FrameResult()>;

// Puts source into the slot. Only during start-up, before any session (and so
// any reader) exists: the slot is read without a lock afterwards.
void installFrameSource(FrameSource source);

// One frame from the installed source; the error "no frame source" while no
// back end has installed one. Safe from several threads at once.
FrameResult grabFrame();

}  // namespace vorrelin::desktop
