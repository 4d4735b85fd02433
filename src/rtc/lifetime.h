#pragma once
// Keeping objects that own peer connections or data channels alive past the
// libwebrtc callback that let go of them.
//
// libwebrtc calls every observer on its signalling thread. Destroying a peer
// connection or a data channel inside one of its own callbacks pulls the
// object out from under the code that is calling us; and an object whose
// destructor waits for one of our threads (a capture loop sending on a
// channel, which itself waits for the signalling thread) would deadlock there.
// So when the last reference to such an object drops on the signalling
// thread, its destruction is handed to a release thread of its own; anywhere
// else it happens at once, as usual.

#include <memory>

namespace vorrelin::rtc {

// True on libwebrtc's signalling thread, where every hook of this folder runs.
bool onSignallingThread();

// Drops owner here, or on the release thread when called on the signalling
// thread.
void releaseOffSignallingThread(std::shared_ptr<const void> owner);

// Waits until every release handed to the release thread before this call
// has run. For tests that must see objects gone before their pieces go; not
// on the signalling thread.
void waitForPendingReleases();

// A handle to the object of owner whose last release is moved off the
// signalling thread. Weak pointers taken from the handle expire when the last
// handle goes, even while the destruction is still on its way.
template <typename T>
std::shared_ptr<T> makeSignallingSafe(std::shared_ptr<T> owner) {
    T* object = owner.get();
    return std::shared_ptr<T>(object, [owner = std::move(owner)](T*) mutable {
        releaseOffSignallingThread(std::move(owner));
    });
}

}  // namespace vorrelin::rtc
