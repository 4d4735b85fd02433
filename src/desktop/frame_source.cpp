#include "desktop/frame_source.h"

#include <utility>

namespace vorrelin::desktop {
namespace {

// Written once at start-up, before the threads that read it exist; reading a
// std::function concurrently is safe, so no lock is needed afterwards.
FrameSource installedSource;

}  // namespace

void installFrameSource(FrameSource source) {
    installedSource = std::move(source);
}

FrameResult grabFrame() {
    if (!installedSource) {
        return std::unexpected(std::string("no frame source"));
    }
    return installedSource();
}

}  // namespace vorrelin::desktop
