#pragma once
// The registry of peer sessions by controller peer ID, and the count of
// connected ones. The process has one (processRegistry()); tests make their
// own so each starts empty.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorrelin::session {

class session;

class Registry {
  public:
    // Sets the entry of peer to s and returns the session it replaced, if any.
    std::shared_ptr<session> addSession(const std::string& peer, std::shared_ptr<session> s);
    // The session registered for peer, or null.
    std::shared_ptr<session> getSession(std::string_view peer) const;
    // Deletes the entry of peer, whichever session it holds.
    void removeSession(std::string_view peer);
    // Deletes the entry of peer only while it still holds s: a session that
    // was replaced must not take its successor out when it ends.
    void removeSession(std::string_view peer, const session& s);
    // Registered sessions, connected or not.
    std::size_t sessionCount() const;

    // Sessions counted as connected; changed only by atomic add, so the line
    // each change prints carries the result of that very change.
    std::atomic<std::int32_t> connectedSessions{0};

  private:
    // Held for one map operation only; never together with a session's mu.
    mutable std::mutex sessionsMu;
    std::map<std::string, std::shared_ptr<session>, std::less<>> sessions;
};

// The process's registry: made on first use and never destroyed, since
// sessions and libwebrtc's threads may be working at any moment, also at exit.
Registry& processRegistry();

// The process registry's operations under their usual names.
std::shared_ptr<session> getSession(std::string_view peer);
std::size_t sessionCount();

}  // namespace vorrelin::session
