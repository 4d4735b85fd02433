/*
 * Turns the rendezvous server's argument list into ServerOptions, or into an OptionsExit that
 * carries the text for stderr and the exit status. parseServerOptions walks the arguments, splits
 * each into a name and a value, and hands the value to parseListenAddress, parseTurnServer or
 * parseStunList, or checks it itself as an -idle number. The first problem ends parsing with
 * status 2, the message and the usage text. -h or -help ends it with status 0 and the usage alone.
 * Parsing stops quietly at the first argument that is not an option, and the arguments after it
 * are never read.
 */
#include "server/options.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace vorrelin::server {
namespace {

// The characters trim strips: space, tab, newline, vertical tab, form feed and carriage return.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Gives an empty view for empty or all-space text, else the span from the first to the last
// non-space character: "  a b " gives "a b".
std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    // find_last_not_of cannot return npos here, because find_first_not_of has already found a
    // non-space character.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Only numeric IPv4 or IPv6 forms that inet_pton accepts pass, so a host name fails; 16 bytes
// holds an IPv6 address, the larger of the two.
bool isIPLiteral(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Status 2 marks a usage error; the problem comes first, then the full usage text.
OptionsExit failure(std::string_view program, const std::string& problem) {
    return {2, problem + "\n" + serverUsage(program)};
}

}  // namespace

std::string serverUsage(std::string_view program) {
    return fmt::format(
        "Usage: {} [options]\n"
        "  -idle seconds\n"
        "        close connections that neither register nor connect within this time "
        "(default 60)\n"
        "  -listen address\n"
        "        host:port to serve the controller page and /ws on (default \"127.0.0.1:7000\")\n"
        "  -stun urls\n"
        "        comma-separated STUN URLs for the controller page; may be repeated\n"
        "  -turn url,username,credential\n"
        "        relay handed to hosts with every connection request; may be repeated\n",
        program);
}

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view text) {
    // The last colon splits host from port, so "[::1]:7000" gives "[::1]" and "7000"; a bare "::1"
    // splits into ":" and "1" and then fails the IP check.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(fmt::format("listen address {:?} lacks a port", text));
    }
    std::string host(text.substr(0, colon));
    std::string_view portText = text.substr(colon + 1);
    // Brackets come off only when both ends have one; inet_pton then judges what was inside them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // An empty host, as in ":7000", and "localhost" both become IPv4 loopback; IPv6 loopback has
    // to be written "[::1]".
    if (host.empty() || host == "localhost") {
        host = "127.0.0.1";
    }
    if (!isIPLiteral(host)) {
        return std::unexpected(
            fmt::format("listen address {:?}: the host must be an IP address", text));
    }
    unsigned port = 0;
    // from_chars into an unsigned rejects a sign, the end check rejects trailing text such as
    // "70x", and the range check rejects 65536 and above; 0 passes every check.
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
        port > 65535) {
        return std::unexpected(fmt::format("listen address {:?}: bad port", text));
    }
    return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

std::expected<rendezvous::iceServer, std::string> parseTurnServer(std::string_view text) {
    auto first = text.find(',');
    // The second comma is searched for only after the first, so a single comma leaves second at
    // npos and fails the same check as no comma at all.
    auto second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos) {
        return std::unexpected("-turn wants url,username,credential");
    }
    // The URL and the user name are trimmed, while the credential is kept byte for byte, spaces
    // and commas included.
    std::string url(trim(text.substr(0, first)));
    std::string username(trim(text.substr(first + 1, second - first - 1)));
    std::string credential(text.substr(second + 1));
    // The host keeps only turn:/turns: URLs that come with both a user name and
    // a credential; anything else would silently give it no relay at all.
    if (!startsWith(url, "turn:") && !startsWith(url, "turns:")) {
        return std::unexpected(fmt::format("-turn URL {:?} must begin with turn: or turns:", url));
    }
    if (username.empty() || credential.empty()) {
        return std::unexpected(fmt::format("-turn {:?} needs a username and a credential", url));
    }
    // The single URL becomes a one-element URL list with the user name and credential beside it.
    return rendezvous::iceServer{{url}, username, credential};
}

// " stun:a , ,stun:b" gives {"stun:a", "stun:b"}; empty text gives an empty list, not an error.
std::expected<std::vector<std::string>, std::string> parseStunList(std::string_view text) {
    std::vector<std::string> urls;
    while (true) {
        // With no comma left, substr(0, npos) takes the rest, so the last piece goes through the
        // same checks.
        auto comma = text.find(',');
        std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            if (!startsWith(piece, "stun:") && !startsWith(piece, "stuns:")) {
                return std::unexpected(
                    fmt::format("-stun URL {:?} must begin with stun: or stuns:", piece));
            }
            urls.emplace_back(piece);
        }
        if (comma == std::string_view::npos) {
            return urls;
        }
        // Drops the piece together with its comma, so the next find starts at the following piece.
        text.remove_prefix(comma + 1);
    }
}

std::expected<ServerOptions, OptionsExit> parseServerOptions(std::string_view program,
                                                             std::span<const std::string> args) {
    ServerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A plain word, a lone "-" or "--" ends option parsing; it is not an error, and nothing
        // after it is read.
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            break;
        }
        // One or two dashes mean the same; "---x" leaves the name "-x", which is then rejected as
        // undefined.
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::optional<std::string_view> value;
        // With "=", the value is whatever follows it, even nothing: "-idle=" gives an empty value
        // and does not take the next argument.
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Help is checked before any value handling, so "-help=x" also prints the usage and exits
        // 0.
        if (name == "h" || name == "help") {
            return std::unexpected(OptionsExit{0, serverUsage(program)});
        }
        if (name != "listen" && name != "turn" && name != "stun" && name != "idle") {
            return std::unexpected(
                failure(program, fmt::format("option provided but not defined: {}", arg)));
        }
        // The next argument becomes the value even if it starts with a dash: "-listen -idle" tries
        // "-idle" as an address.
        if (!value) {
            if (i + 1 >= args.size()) {
                return std::unexpected(
                    failure(program, fmt::format("option needs an argument: -{}", name)));
            }
            value = args[++i];
        }
        std::optional<std::string> problem;
        if (name == "listen") {
            if (auto listen = parseListenAddress(*value)) {
                options.listen = *listen;
            } else {
                problem = listen.error();
            }
        } else if (name == "turn") {
            if (auto turn = parseTurnServer(*value)) {
                options.turn.push_back(*turn);
            } else {
                problem = turn.error();
            }
        } else if (name == "stun") {
            if (auto stun = parseStunList(*value)) {
                // Each -stun appends to the list, so repeated options add up in command-line
                // order.
                options.stun.insert(options.stun.end(), stun->begin(), stun->end());
            } else {
                problem = stun.error();
            }
        } else {
            unsigned seconds = 0;
            auto [end, error] =
                std::from_chars(value->data(), value->data() + value->size(), seconds);
            // Accepts 1 to 86400 seconds, which is one day; "0", "-5" and "60s" are all refused.
            if (value->empty() || error != std::errc() || end != value->data() + value->size() ||
                seconds == 0 || seconds > 86400) {
                problem = fmt::format("-idle wants a number of seconds from 1 to 86400, not {:?}",
                                      *value);
            } else {
                options.idle = std::chrono::seconds(seconds);
            }
        }
        // The first bad value ends parsing, and every option already applied is discarded with it.
        if (problem) {
            return std::unexpected(failure(program, *problem));
        }
    }
    // Options that were never given keep the defaults that ServerOptions declares.
    return options;
}

}  // namespace vorrelin::server
