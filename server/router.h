#pragma once
// Who is who on the rendezvous server, and where each message may go. Pure
// bookkeeping without I/O: the network layer feeds it what connections say and
// carries out the deliveries and closes it returns, so every rule here can be
// tested without sockets.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rendezvous/sig_msg.h"

namespace vorrelin::server {

using ConnectionId = std::uint64_t;

struct Delivery {
    ConnectionId to;
    std::string message;  // one JSON text message

    bool operator==(const Delivery&) const = default;
};

struct RouterActions {
    std::vector<Delivery> deliveries;
    // Connections to close once their deliveries above have been written.
    std::vector<ConnectionId> closes;
};

struct RouterSettings {
    // Relays put into every "connect" forwarded to a host.
    std::vector<rendezvous::iceServer> relays;
    // Random sources, replaceable in tests; the router retries until it gets
    // an ID nobody uses or holds in reserve.
    std::function<std::string()> newHostID;  // nine decimal digits
    std::function<std::string()> newPeerID;
};

class Router {
  public:
    explicit Router(RouterSettings settings);

    // A WebSocket connection was accepted; remote is its address for the log.
    void open(ConnectionId id, std::string remote);
    // One message from a connection. Anything malformed, unknown or not allowed
    // for that connection is dropped without an answer.
    RouterActions receive(ConnectionId id, std::string_view text);
    // The connection has ended; its host ID or peer ID is released (an ID
    // registered with a key stays reserved for that key).
    void close(ConnectionId id);

    // Neither a registered host nor a controller that reached a host: such a
    // connection is closed once it has been idle too long.
    bool unclaimed(ConnectionId id) const;

  private:
    enum class Role { none, host, controller, replaced };
    using KeyDigest = std::array<unsigned char, 32>;

    struct Connection {
        std::string remote;
        Role role = Role::none;
        // host: the granted ID and whether it registered with a key
        std::string hostID;
        bool hasKey = false;
        KeyDigest keyDigest{};
        // controller: the peer ID of its current "connect" and the host it addressed
        std::string peerID;
        std::string boundHostID;
    };

    RouterActions registerHost(ConnectionId id, Connection& connection,
                               const rendezvous::sigMsg& message);
    RouterActions connectController(ConnectionId id, Connection& connection,
                                    const rendezvous::sigMsg& message);
    RouterActions fromHost(const Connection& connection, const rendezvous::sigMsg& message);
    RouterActions fromController(const Connection& connection, const rendezvous::sigMsg& message);
    void releasePeer(Connection& connection);
    std::string freshHostID() const;
    std::string freshPeerID() const;

    RouterSettings settings_;
    std::unordered_map<ConnectionId, Connection> connections_;
    std::unordered_map<std::string, ConnectionId> hosts_;        // granted ID → host connection
    std::unordered_map<std::string, KeyDigest> reservations_;    // ID → digest of its key
    std::unordered_map<std::string, ConnectionId> controllers_;  // peer ID → controller
};

// Random IDs from the cryptographic source, so neither host IDs nor peer IDs
// can be predicted from earlier ones.
std::string randomHostID();
std::string randomPeerID();

}  // namespace vorrelin::server
