#pragma once
// The ICE server list of a new peer connection: the start-up URLs, then the
// relays a "connect" offered that pass the filter.

#include <span>
#include <string>
#include <vector>

#include "rendezvous/sig_msg.h"
#include "rtc/peer_connection.h"

namespace vorrelin::session {

// One entry per URL, without credentials.
std::vector<rtc::IceServer> startupIceServers(std::span<const std::string> iceURLs);

// One entry per relay record that has at least one URL beginning with "turn:"
// or "turns:" (bytes compared exactly, so an upper-case scheme does not count)
// and both a user name and a credential; the entry holds only those URLs, in
// order. Other records are dropped.
std::vector<rtc::IceServer> relayIceServers(std::span<const rendezvous::iceServer> relays);

}  // namespace vorrelin::session
