#pragma once
// The command line of vorrelin-rendezvous.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rendezvous/sig_msg.h"

namespace vorrelin::server {

struct ListenAddress {
    std::string host;  // IP literal (IPv6 without brackets)
    std::uint16_t port = 0;

    bool operator==(const ListenAddress&) const = default;
};

struct ServerOptions {
    ListenAddress listen{"127.0.0.1", 7000};
    // Relays handed to hosts with every "connect".
    std::vector<rendezvous::iceServer> turn;
    // ICE servers the controller page uses.
    std::vector<std::string> stun;
    // A connection that has neither registered nor connected by then is closed.
    std::chrono::seconds idle{60};
};

// Parsing ended the process: what to print on stderr, and the exit status
// (0 after -h/-help, 2 after an error).
struct OptionsExit {
    int status;
    std::string text;
};

// Same syntax as the host's options: one or two dashes, the value as the next
// argument or after "="; -turn and -stun may be repeated and add up, the
// others take their last value.
std::expected<ServerOptions, OptionsExit> parseServerOptions(std::string_view program,
                                                             std::span<const std::string> args);

std::string serverUsage(std::string_view program);

// "host:port", "[v6]:port" or ":port" (loopback). The host must be an IP
// literal: the server binds exactly one address.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view text);

// "url,username,credential" with a turn: or turns: URL; the credential is
// everything after the second comma, so it may itself contain commas.
std::expected<rendezvous::iceServer, std::string> parseTurnServer(std::string_view text);

// Comma-separated stun:/stuns: URLs, trimmed; empty pieces are skipped.
std::expected<std::vector<std::string>, std::string> parseStunList(std::string_view text);

}  // namespace vorrelin::server
