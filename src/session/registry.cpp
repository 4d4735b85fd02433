#include "session/registry.h"

#include "session/session.h"

namespace vorrelin::session {

std::shared_ptr<session> Registry::addSession(const std::string& peer, std::shared_ptr<session> s) {
    std::lock_guard lock(sessionsMu);
    auto& entry = sessions[peer];
    std::swap(entry, s);
    return s;
}

std::shared_ptr<session> Registry::getSession(std::string_view peer) const {
    std::lock_guard lock(sessionsMu);
    auto it = sessions.find(peer);
    return it != sessions.end() ? it->second : nullptr;
}

void Registry::removeSession(std::string_view peer) {
    std::shared_ptr<session> removed;  // released after the lock
    std::lock_guard lock(sessionsMu);
    if (auto it = sessions.find(peer); it != sessions.end()) {
        removed = std::move(it->second);
        sessions.erase(it);
    }
}

void Registry::removeSession(std::string_view peer, const session& s) {
    std::shared_ptr<session> removed;  // released after the lock
    std::lock_guard lock(sessionsMu);
    if (auto it = sessions.find(peer); it != sessions.end() && it->second.get() == &s) {
        removed = std::move(it->second);
        sessions.erase(it);
    }
}

std::size_t Registry::sessionCount() const {
    std::lock_guard lock(sessionsMu);
    return sessions.size();
}

Registry& processRegistry() {
    static Registry* const instance = std::make_unique<Registry>().release();
    return *instance;
}

std::shared_ptr<session> getSession(std::string_view peer) {
    return processRegistry().getSession(peer);
}

std::size_t sessionCount() {
    return processRegistry().sessionCount();
}

}  // namespace vorrelin::session
