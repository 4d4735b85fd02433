#include "wayland/startup.h"

#include <memory>
#include <thread>

#include "desktop/backend_choice.h"
#include "desktop/frame_source.h"
#include "desktop/input_facade.h"
#include "wayland/input.h"
#include "wayland/screen_session.h"

namespace vorrelin::wayland {

void init(std::function<std::size_t()> sessionCount) {
    if (!desktop::useWayland()) {
        return;
    }
    desktop::installFrameSource(wlCaptureJPEG);
    desktop::inputFacade().installWayland(std::make_unique<WaylandInput>());
    // For the life of the process.
    std::thread([count = std::move(sessionCount)] { wlIdleWatch(count); }).detach();
}

}  // namespace vorrelin::wayland
