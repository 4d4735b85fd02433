/*
 * Routes signalling messages between hosts and controllers that are known by connection ID. Router
 * keeps per-connection state (role, host ID, peer ID, bound host, key digest), a
 * host-ID-to-connection table, a peer-ID-to-connection table and host-ID reservations keyed by
 * digest. open() must come before receive(); receive() decodes each message and dispatches on the
 * connection's role. Nothing is sent from here: every call returns RouterActions with deliveries
 * and closes for the caller to carry out. close() removes the connection and the table entries
 * that still point at it.
 */
#include "server/router.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/log.h"
#include "core/options.h"

namespace vorrelin::server {
namespace {

using rendezvous::sigMsg;

// Keys are kept only as SHA-256 digests: the table holds a fixed amount of
// memory per ID whatever a client sends, and no host's secret stays in memory.
std::array<unsigned char, 32> digestOf(std::string_view key) {
    // The size output is required by EVP_Digest but not used: SHA-256 always writes exactly 32
    // bytes.
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        std::abort();  // SHA-256 is always available in OpenSSL 3
    }
    return digest;
}

// The few message shapes the server writes itself.
std::string typeOnly(std::string type) {
    sigMsg message;
    message.Type = std::move(type);
    return rendezvous::encodeSigMsg(message);
}

std::string registered(const std::string& id) {
    sigMsg message;
    message.Type = "registered";
    message.ID = id;
    return rendezvous::encodeSigMsg(message);
}

std::string unknownID() {
    sigMsg message;
    message.Type = "error";
    message.Error = "unknown ID";
    return rendezvous::encodeSigMsg(message);
}

// What a host or controller said, passed on with the sender's name in "from".
std::string relayed(const sigMsg& original, const std::string& from) {
    sigMsg message;
    message.Type = original.Type;
    message.From = from;
    message.Data = original.Data;
    message.Error = original.Error;
    return rendezvous::encodeSigMsg(message);
}

RouterActions deliver(ConnectionId to, std::string message) {
    RouterActions actions;
    actions.deliveries.push_back({to, std::move(message)});
    return actions;
}

// Uniform over the range [0, bound), from the cryptographic random source.
std::uint64_t randomBelow(std::uint64_t bound) {
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    // limit is the largest multiple of bound that fits: for bound 16, UINT64_MAX % 16 is 15, so
    // values from 2^64-16 up are drawn again and every remainder keeps equal weight.
    while (true) {
        std::uint64_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            std::abort();  // an ID made from anything else could be guessed
        }
        if (value < limit) {
            return value % bound;
        }
    }
}

}  // namespace

// The value is written from the last digit backwards over '0's, so 42 becomes "000000042": always
// nine digits.
std::string randomHostID() {
    std::string id(9, '0');
    std::uint64_t value = randomBelow(1'000'000'000);
    for (auto it = id.rbegin(); it != id.rend(); ++it, value /= 10) {
        *it = static_cast<char>('0' + value % 10);
    }
    return id;
}

// "c" and 16 hex digits, 17 characters in all, so it can never equal a nine-digit ID from
// randomHostID.
std::string randomPeerID() {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string id = "c";
    for (int i = 0; i < 16; ++i) {
        id += kHex[randomBelow(16)];
    }
    return id;
}

Router::Router(RouterSettings settings) : settings_(std::move(settings)) {}

// operator[] creates the entry when absent; a repeated open only replaces the remote address.
void Router::open(ConnectionId id, std::string remote) {
    connections_[id].remote = std::move(remote);
}

// False for an unknown or closed ID as well as for a connection that has taken a role.
bool Router::unclaimed(ConnectionId id) const {
    auto it = connections_.find(id);
    return it != connections_.end() && it->second.role == Role::none;
}

// Messages from unknown connections and text that does not decode are dropped without any action.
RouterActions Router::receive(ConnectionId id, std::string_view text) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return {};
    }
    Connection& connection = it->second;
    auto message = rendezvous::decodeSigMsg(text);
    if (!message) {
        return {};
    }
    // A replaced connection ignores everything while its close is pending; a controller may send
    // "connect" again to start over.
    switch (connection.role) {
        case Role::none:
            if (message->Type == "register") {
                return registerHost(id, connection, *message);
            }
            if (message->Type == "connect") {
                return connectController(id, connection, *message);
            }
            return {};
        case Role::host:
            return fromHost(connection, *message);
        case Role::controller:
            if (message->Type == "connect") {
                return connectController(id, connection, *message);
            }
            return fromController(connection, *message);
        case Role::replaced:
            return {};
    }
    return {};
}

RouterActions Router::registerHost(ConnectionId id, Connection& connection, const sigMsg& message) {
    connection.hasKey = !message.Key.empty();
    if (connection.hasKey) {
        connection.keyDigest = digestOf(message.Key);
    }
    const std::string& preferred = message.ID;
    RouterActions actions;
    std::string granted;
    // An invalid preferred ID is never granted; the connection then gets a fresh one.
    if (core::validHostID(preferred)) {
        auto reserved = reservations_.find(preferred);
        const bool keyFits = connection.hasKey && reserved != reservations_.end() &&
                             reserved->second == connection.keyDigest;
        // When the ID is held, only a matching key takes it over; another key, or none, falls
        // through to a fresh ID.
        if (auto held = hosts_.find(preferred); held != hosts_.end()) {
            // Taken over only by the same key: the older connection is most
            // likely the same computer whose link died without us noticing.
            if (keyFits) {
                Connection& older = connections_.at(held->second);
                older.role = Role::replaced;
                actions.deliveries.push_back({held->second, typeOnly("replaced")});
                actions.closes.push_back(held->second);
                core::log("host {} replaced by a newer connection from {} with the same key",
                          preferred, connection.remote);
                granted = preferred;
            }
        } else if (reserved == reservations_.end() || keyFits) {
            granted = preferred;
        }
    }
    if (granted.empty()) {
        granted = freshHostID();
    }
    connection.role = Role::host;
    connection.hostID = granted;
    // After a takeover this points at the new connection, so closing the older one leaves the
    // entry alone, because close() compares connection IDs.
    hosts_[granted] = id;
    if (connection.hasKey) {
        // try_emplace leaves an existing reservation untouched: the first key to register an ID
        // keeps it.
        reservations_.try_emplace(granted, connection.keyDigest);
    }
    core::log("host {} registered from {}", granted, connection.remote);
    actions.deliveries.push_back({id, registered(granted)});
    return actions;
}

RouterActions Router::connectController(ConnectionId id, Connection& connection,
                                        const sigMsg& message) {
    // Every "connect" starts afresh: the peer ID of an earlier attempt no
    // longer reaches this controller, so late messages of an abandoned session
    // cannot mix with the new one.
    releasePeer(connection);
    // Resetting to none first means a failed "connect" leaves the connection unclaimed, free to
    // register or connect again.
    connection.role = Role::none;
    auto host = hosts_.find(message.To);
    if (host == hosts_.end()) {
        core::log("controller from {} asked for unknown ID {}", connection.remote,
                  core::quoted(message.To));
        return deliver(id, unknownID());
    }
    connection.role = Role::controller;
    connection.peerID = freshPeerID();
    // The controller is bound to the host ID, not to a connection, so it still reaches a host that
    // reconnected under the same ID.
    connection.boundHostID = message.To;
    controllers_[connection.peerID] = id;
    core::log("controller {} from {} connecting to host {}", connection.peerID, connection.remote,
              message.To);
    sigMsg connect;
    connect.Type = "connect";
    connect.Password = message.Password;
    connect.From = connection.peerID;
    // The configured relays travel with every "connect", and the controller's password is passed
    // through to the host unchanged.
    connect.ICE = settings_.relays;
    return deliver(host->second, rendezvous::encodeSigMsg(connect));
}

RouterActions Router::fromHost(const Connection& connection, const sigMsg& message) {
    // Hosts may send only offers, candidates and errors; an error alone may have empty Data.
    if (message.Type != "offer" && message.Type != "ice" && message.Type != "error") {
        return {};
    }
    if (message.Type != "error" && message.Data.empty()) {
        return {};
    }
    // To names a peer ID, and the bound-host check stops a host from writing to controllers of
    // other hosts.
    auto controller = controllers_.find(message.To);
    if (controller == controllers_.end() ||
        connections_.at(controller->second).boundHostID != connection.hostID) {
        return {};  // a host reaches only controllers that asked for it
    }
    return deliver(controller->second, relayed(message, connection.hostID));
}

RouterActions Router::fromController(const Connection& connection, const sigMsg& message) {
    if (message.Type != "answer" && message.Type != "ice") {
        return {};
    }
    // An empty To means the bound host, and any other To must match it.
    if (message.Data.empty() || (!message.To.empty() && message.To != connection.boundHostID)) {
        return {};  // a controller reaches only the host of its own "connect"
    }
    auto host = hosts_.find(connection.boundHostID);
    if (host == hosts_.end()) {
        return {};
    }
    // The copy lets the Error field be cleared without changing the caller's message.
    sigMsg withoutError = message;  // a controller has nothing to refuse
    withoutError.Error.clear();
    return deliver(host->second, relayed(withoutError, connection.peerID));
}

void Router::close(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    Connection& connection = it->second;
    // hosts_ is erased only if it still maps to this connection; a connection that lost a takeover
    // has role replaced and does not reach here.
    if (connection.role == Role::host) {
        if (auto held = hosts_.find(connection.hostID);
            held != hosts_.end() && held->second == id) {
            hosts_.erase(held);
        }
        core::log("host {} went offline", connection.hostID);
    } else if (connection.role == Role::controller) {
        core::log("controller {} disconnected", connection.peerID);
    }
    releasePeer(connection);
    connections_.erase(it);
}

// Clearing peerID also unbinds the host, so host messages still addressed to the old peer ID find
// no controller.
void Router::releasePeer(Connection& connection) {
    if (!connection.peerID.empty()) {
        controllers_.erase(connection.peerID);
        connection.peerID.clear();
        connection.boundHostID.clear();
    }
}

std::string Router::freshHostID() const {
    while (true) {
        std::string id = settings_.newHostID();
        if (!hosts_.contains(id) && !reservations_.contains(id)) {
            return id;
        }
    }
}

std::string Router::freshPeerID() const {
    while (true) {
        std::string id = settings_.newPeerID();
        // Empty IDs are refused as well as ones already in use, so a controller always gets a
        // distinct, non-empty peer ID.
        if (!id.empty() && !controllers_.contains(id)) {
            return id;
        }
    }
}

}  // namespace vorrelin::server
