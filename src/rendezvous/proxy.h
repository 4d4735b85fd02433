#pragma once
// Proxy choice for the rendezvous link and the bytes of the two tunnel protocols (HTTP CONNECT and
// SOCKS5). Everything here is pure: the dialer does the I/O, so these rules can be tested as
// tables.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorrelin::rendezvous {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at the moment of the call.
std::optional<std::string> processEnvironment(std::string_view name);

enum class ProxyKind {
    httpConnect,  // "http://": a CONNECT tunnel
    socks5,       // "socks5://": we resolve the destination name and hand the proxy an address
    socks5h,      // "socks5h://": the proxy resolves the destination name
};

struct ProxyCredentials {
    std::string username;  // percent-decoded
    std::string password;  // percent-decoded

    bool operator==(const ProxyCredentials&) const = default;
};

struct ProxyEndpoint {
    ProxyKind kind = ProxyKind::httpConnect;
    std::string host;  // name or IP literal, IPv6 without brackets
    std::uint16_t port = 0;
    std::optional<ProxyCredentials> credentials;  // present when the URL has "user[:password]@"

    bool operator==(const ProxyEndpoint&) const = default;
};

// Parses a proxy URL such as "http://user:pw@proxy:3128", "socks5h://[::1]:1080" or "proxy:3128"
// (no scheme means http). Default ports: 80 for http, 1080 for SOCKS. Any path is ignored.
// Errors start with "proxy: " and never repeat the password.
std::expected<ProxyEndpoint, std::string> parseProxyUrl(std::string_view url);

// True for destinations that never go through a proxy: "localhost", 127.0.0.0/8 and ::1
// (also in its IPv4-mapped form). `host` is a name or an IP literal, IPv6 with or without brackets.
bool isLoopbackHost(std::string_view host);

// Whether a NO_PROXY list exempts host:port. Comma-separated entries, blanks around them ignored:
//   "*"                         every destination
//   "example.com", ".example.com", "*.example.com"
//                               example.com itself and every name below it
//   "10.1.2.3", "::1", "[::1]"  that address (IP literals in the URL only; names are not resolved)
//   "10.0.0.0/8", "fd00::/8"    every address in the range
//   any entry + ":port"         only for that port (IPv6 entries need brackets: "[::1]:8080")
bool noProxyExempts(std::string_view noProxy, std::string_view host, std::uint16_t port);

// The proxy for a WebSocket dial to host:port, or nullopt to connect directly.
// ws uses HTTP_PROXY, wss uses HTTPS_PROXY, each also in lower case; the upper-case variable is
// taken when both are set, and a variable set to the empty text counts as unset. NO_PROXY (or
// no_proxy) exemptions and loopback destinations connect directly. An unusable proxy URL is an
// error: connecting directly instead would silently bypass a proxy the user asked for.
std::expected<std::optional<ProxyEndpoint>, std::string> proxyForDial(bool secure,
                                                                      std::string_view host,
                                                                      std::uint16_t port,
                                                                      const EnvLookup& env);

// "host:port" as written in a request line or Host field: IPv6 literals get brackets.
std::string hostPort(std::string_view host, std::uint16_t port);

// --- HTTP CONNECT ---

// The whole request head, with "Proxy-Authorization: Basic" when credentials are given.
std::string httpConnectRequest(std::string_view host, std::uint16_t port,
                               const std::optional<ProxyCredentials>& credentials);

// Checks the proxy's response head (status line and fields, up to the blank line): any 2xx
// status opens the tunnel. Errors read "proxy CONNECT: 407 Proxy Authentication Required".
std::expected<void, std::string> checkHttpConnectResponse(std::string_view head);

// --- SOCKS5 (RFC 1928, username/password RFC 1929) ---

inline constexpr std::uint8_t socksMethodNone = 0x00;
inline constexpr std::uint8_t socksMethodPassword = 0x02;

// The method selection message: "no authentication", plus username/password when we have them.
std::string socksGreeting(bool haveCredentials);

// The proxy's 2-byte method choice; the chosen method or an error.
std::expected<std::uint8_t, std::string> socksChosenMethod(std::span<const std::uint8_t> reply,
                                                           bool haveCredentials);

// The username/password sub-negotiation request (each at most 255 bytes).
std::expected<std::string, std::string> socksPasswordRequest(const ProxyCredentials& credentials);

// The 2-byte answer to the username/password request.
std::expected<void, std::string> checkSocksPasswordReply(std::span<const std::uint8_t> reply);

// The CONNECT request: IP literals as addresses, anything else as a domain name (at most 255
// bytes).
std::expected<std::string, std::string> socksConnectRequest(std::string_view host,
                                                            std::uint16_t port);

// Size of the CONNECT reply's head, enough to learn the length of the rest.
inline constexpr std::size_t socksReplyHeadSize = 5;

// Checks the first 5 bytes of the CONNECT reply (version, status, reserved, address type, first
// address byte) and returns how many bytes of the reply remain (rest of the bound address + port).
std::expected<std::size_t, std::string> socksReplyRemainder(std::span<const std::uint8_t> head);

}  // namespace vorrelin::rendezvous
