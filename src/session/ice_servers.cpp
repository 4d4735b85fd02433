#include "session/ice_servers.h"

namespace vorrelin::session {

std::vector<rtc::IceServer> startupIceServers(std::span<const std::string> iceURLs) {
    std::vector<rtc::IceServer> servers;
    servers.reserve(iceURLs.size());
    for (const auto& url : iceURLs) {
        servers.push_back(rtc::IceServer{.urls = {url}});
    }
    return servers;
}

std::vector<rtc::IceServer> relayIceServers(std::span<const rendezvous::iceServer> relays) {
    std::vector<rtc::IceServer> servers;
    for (const auto& relay : relays) {
        rtc::IceServer entry{.username = relay.Username, .password = relay.Credential};
        for (const auto& url : relay.URLs) {
            if (url.starts_with("turn:") || url.starts_with("turns:")) {
                entry.urls.push_back(url);
            }
        }
        if (!entry.urls.empty() && !entry.username.empty() && !entry.password.empty()) {
            servers.push_back(std::move(entry));
        }
    }
    return servers;
}

}  // namespace vorrelin::session
