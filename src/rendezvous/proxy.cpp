/*
 * Decides whether a dial goes through a proxy and builds and checks the proxy handshake messages
 * without doing any I/O itself. proxyForDial skips loopback destinations, reads HTTPS_PROXY or
 * HTTP_PROXY through the lookup, applies NO_PROXY through noProxyExempts and parses the URL with
 * parseProxyUrl. The other public functions build requests for, or check replies to, an HTTP
 * CONNECT exchange and the SOCKS5 greeting, user name and password step and CONNECT. Each checker
 * takes bytes that the caller has already read.
 */
#include "rendezvous/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace vorrelin::rendezvous {

namespace {

// Strips space, tab, CR and LF from both ends; text made only of these gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// ASCII-only and locale-independent: bytes outside A..Z, including those above 0x7F, are copied
// unchanged.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// Removes brackets only when both are present: "[::1]" gives "::1", while "[::1" is returned as it
// is.
std::string_view stripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Host names compare without regard to case or a final root dot.
std::string normalizeName(std::string_view host) {
    std::string out = lowercase(stripBrackets(host));
    // The size check keeps a lone "." as it is; "Example.COM." becomes "example.com".
    if (out.size() > 1 && out.back() == '.') {
        out.pop_back();
    }
    return out;
}

// Accepts only plain decimal digits filling the whole text and a value from 1 to 65535. "0",
// "65536", "+80", "-1", "80x" and an empty text all give nullopt, and so does a value too large
// for unsigned.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// For IPv4 only the first 4 bytes are filled and the rest stay zero. The defaulted comparison
// covers family and all 16 bytes, so that zero padding is what makes two equal IPv4 addresses
// compare equal.
struct IpAddress {
    int family = AF_INET;
    std::array<std::uint8_t, 16> bytes{};

    std::size_t size() const { return family == AF_INET ? 4 : 16; }
    bool operator==(const IpAddress&) const = default;
};

// Copies into a std::string because inet_pton needs a NUL-terminated string. IPv4 is tried first,
// and one pair of brackets is accepted around either form.
std::optional<IpAddress> parseIp(std::string_view text) {
    const std::string copy(stripBrackets(text));
    IpAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    address.family = AF_INET6;
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

bool inRange(const IpAddress& address, const IpAddress& network, unsigned prefixBits) {
    if (address.family != network.family || prefixBits > address.size() * 8) {
        return false;
    }
    for (unsigned bit = 0; bit < prefixBits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((address.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

// Matches one NO_PROXY entry without its port against the destination.
bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<IpAddress>& hostIp) {
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto network = parseIp(entry.substr(0, slash));
        unsigned bits = 0;
        const auto text = entry.substr(slash + 1);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
        if (!network || !hostIp || text.empty() || ec != std::errc{} ||
            end != text.data() + text.size()) {
            return false;
        }
        return inRange(*hostIp, *network, bits);
    }
    // A literal address entry matches only the same address, never a name.
    if (const auto entryIp = parseIp(entry)) {
        return hostIp && *hostIp == *entryIp;
    }
    // "*.example.com", ".example.com" and "example.com" all reduce to "example.com", which matches
    // that name and its subdomains. An IP destination never matches a name entry.
    std::string domain = normalizeName(entry);
    if (domain.starts_with("*.")) {
        domain.erase(0, 2);
    } else if (domain.starts_with('.')) {
        domain.erase(0, 1);
    }
    if (domain.empty() || hostIp) {
        return false;
    }
    // The dot check stops "badexample.com" from matching "example.com", while "a.example.com"
    // matches. host arrives already normalised by noProxyExempts.
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// Each '%' needs two hex digits after it: "%41" becomes "A", while "%4" or a trailing "%" fails
// the whole decode. No other character is special, so '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const auto high = i + 2 < text.size() ? core::hexDigitValue(text[i + 1]) : std::nullopt;
        const auto low = i + 2 < text.size() ? core::hexDigitValue(text[i + 2]) : std::nullopt;
        if (!high || !low) {
            return std::nullopt;
        }
        out += static_cast<char>(*high * 16 + *low);
        i += 2;
    }
    return out;
}

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a NUL, which is
// why one byte is added. The NUL is then cut off: "user:pw" (7 bytes) gets a 13-byte buffer and
// keeps 12 characters.
std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The upper-case name is checked first. A value that is empty or only whitespace counts as unset
// and falls through to the lower-case name. The value is returned untrimmed, and parseProxyUrl
// trims it later.
std::optional<std::string> firstSet(const EnvLookup& env, std::string_view upper,
                                    std::string_view lower) {
    for (const auto name : {upper, lower}) {
        if (auto value = env(name); value && !trim(*value).empty()) {
            return value;
        }
    }
    return std::nullopt;
}

// Texts for the SOCKS5 reply codes 1 to 8; any other nonzero code gives "unknown failure".
const char* socksReplyText(std::uint8_t code) {
    switch (code) {
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown failure";
    }
}

}  // namespace

// The EnvLookup over the real environment. A variable that is set but empty gives an empty string,
// not nullopt; firstSet treats that as unset.
std::optional<std::string> processEnvironment(std::string_view name) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

// Without "://" the scheme defaults to http, and the scheme is matched case-insensitively. Any
// other scheme, including https, is refused.
std::expected<ProxyEndpoint, std::string> parseProxyUrl(std::string_view url) {
    const auto text = trim(url);
    if (text.empty()) {
        return std::unexpected("proxy: empty proxy URL");
    }
    ProxyEndpoint proxy;
    std::string_view rest = text;
    std::string scheme = "http";
    if (const auto pos = text.find("://"); pos != std::string_view::npos) {
        scheme = lowercase(text.substr(0, pos));
        rest = text.substr(pos + 3);
    }
    if (scheme == "http") {
        proxy.kind = ProxyKind::httpConnect;
    } else if (scheme == "socks5") {
        proxy.kind = ProxyKind::socks5;
    } else if (scheme == "socks5h") {
        proxy.kind = ProxyKind::socks5h;
    } else {
        return std::unexpected(fmt::format(
            "proxy: unsupported proxy scheme \"{}\" (http, socks5 and socks5h work)", scheme));
    }

    // Any path, query or fragment is dropped. The last '@' ends the user info, and the first ':'
    // inside it splits user from password, so the password may contain ':'.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const auto colon = userinfo.find(':');
        auto username = percentDecode(userinfo.substr(0, colon));
        // "user@host" gives an empty password, and credentials are set as soon as an '@' is
        // present, even when the user name is empty.
        auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                        : percentDecode(userinfo.substr(colon + 1));
        if (!username || !password) {
            return std::unexpected(
                "proxy: bad percent-encoding in the proxy URL's user name or password");
        }
        proxy.credentials = ProxyCredentials{std::move(*username), std::move(*password)};
    }

    std::string_view portText;
    // For a bracketed host, the brackets are dropped from proxy.host. After ']' there must be
    // nothing, or a ':' followed by at least one character: "[::1]:8080" gives host "::1" and port
    // text "8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected("proxy: unclosed '[' in the proxy URL's host");
        }
        proxy.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && (!after.starts_with(':') || after.size() == 1)) {
            return std::unexpected("proxy: bad port in the proxy URL");
        }
        portText = after.empty() ? after : after.substr(1);
    } else {
        const auto colon = authority.find(':');
        // Without brackets, a second ':' is refused as an unbracketed IPv6 address; one ':' splits
        // host from port, and "host:" with nothing after it is refused.
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != authority.npos) {
            return std::unexpected("proxy: an IPv6 proxy address must be written in brackets");
        }
        proxy.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) {
                return std::unexpected("proxy: bad port in the proxy URL");
            }
        }
    }
    if (proxy.host.empty()) {
        return std::unexpected("proxy: the proxy URL has no host");
    }
    if (portText.empty()) {
        // With no port given, http proxies default to 80 and both SOCKS kinds to 1080.
        proxy.port = proxy.kind == ProxyKind::httpConnect ? 80 : 1080;
    } else if (const auto port = parsePort(portText)) {
        proxy.port = *port;
    } else {
        return std::unexpected(fmt::format("proxy: bad port \"{}\" in the proxy URL", portText));
    }
    return proxy;
}

// Matches "localhost" regardless of case or a final dot, any 127.x.x.x address, ::1, and the
// IPv4-mapped ::ffff:127.x.x.x. Names below localhost, such as "a.localhost", are not matched.
bool isLoopbackHost(std::string_view host) {
    if (normalizeName(host) == "localhost") {
        return true;
    }
    const auto ip = parseIp(host);
    if (!ip) {
        return false;
    }
    if (ip->family == AF_INET) {
        return ip->bytes[0] == 127;
    }
    static constexpr std::array<std::uint8_t, 16> v6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    const bool v4Mapped = std::all_of(ip->bytes.begin(), ip->bytes.begin() + 10,
                                      [](std::uint8_t b) { return b == 0; }) &&
                          ip->bytes[10] == 0xff && ip->bytes[11] == 0xff;
    return ip->bytes == v6Loopback || (v4Mapped && ip->bytes[12] == 127);
}

// Walks the comma-separated list; the <= bound lets the text after the last comma be checked too.
// For "a,b", "a" is taken up to the comma at 1 and "b" up to the end at 3, and then start becomes
// 4 and the loop ends. Entries are trimmed, empty ones are skipped, "*" exempts everything, and a
// malformed entry is skipped without failing the rest.
bool noProxyExempts(std::string_view noProxy, std::string_view host, std::uint16_t port) {
    const std::string name = normalizeName(host);
    const auto hostIp = parseIp(name);
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        const auto comma = std::min(noProxy.find(',', start), noProxy.size());
        const auto entry = trim(noProxy.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return true;
        }
        std::string_view hostPart = entry;
        std::optional<std::uint16_t> entryPort;
        std::string_view portText;
        bool hasPort = false;
        // A bracketed entry may be followed only by nothing or ":port"; anything else skips the
        // entry.
        if (entry.starts_with('[')) {
            const auto close = entry.find(']');
            if (close == std::string_view::npos) {
                continue;
            }
            hostPart = entry.substr(1, close - 1);
            const auto after = entry.substr(close + 1);
            if (after.starts_with(':')) {
                hasPort = true;
                portText = after.substr(1);
            } else if (!after.empty()) {
                continue;
            }
        } else if (const auto colon = entry.find(':');
                   colon != std::string_view::npos && entry.find(':', colon + 1) == entry.npos) {
            hostPart = entry.substr(0, colon);
            hasPort = true;
            portText = entry.substr(colon + 1);
        }
        // An entry with a port applies only to that port, and one with an invalid port is ignored.
        // An entry without a port applies to every port.
        if (hasPort) {
            entryPort = parsePort(portText);
            if (!entryPort) {
                continue;
            }
            if (*entryPort != port) {
                continue;
            }
        }
        if (entryMatches(hostPart, name, hostIp)) {
            return true;
        }
    }
    return false;
}

// nullopt means dial directly. An error is returned only when a proxy variable applies and cannot
// be parsed. Loopback is checked before any variable is read, and secure selects HTTPS_PROXY,
// otherwise HTTP_PROXY.
std::expected<std::optional<ProxyEndpoint>, std::string> proxyForDial(bool secure,
                                                                      std::string_view host,
                                                                      std::uint16_t port,
                                                                      const EnvLookup& env) {
    if (isLoopbackHost(host)) {
        return std::nullopt;
    }
    const auto proxyUrl = secure ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                                 : firstSet(env, "HTTP_PROXY", "http_proxy");
    if (!proxyUrl) {
        return std::nullopt;
    }
    if (const auto noProxy = firstSet(env, "NO_PROXY", "no_proxy");
        noProxy && noProxyExempts(*noProxy, host, port)) {
        return std::nullopt;
    }
    auto proxy = parseProxyUrl(*proxyUrl);
    if (!proxy) {
        return std::unexpected(proxy.error());
    }
    return std::optional<ProxyEndpoint>(std::move(*proxy));
}

// Brackets are stripped first and added back for any host with a colon, so "::1" and "[::1]" both
// give "[::1]:443".
std::string hostPort(std::string_view host, std::uint16_t port) {
    const auto bare = stripBrackets(host);
    if (bare.find(':') != std::string_view::npos) {
        return fmt::format("[{}]:{}", bare, port);
    }
    return fmt::format("{}:{}", bare, port);
}

// The Host header repeats the CONNECT target. Credentials go as Basic auth over the decoded
// "user:password", and the final blank line ends the request head.
std::string httpConnectRequest(std::string_view host, std::uint16_t port,
                               const std::optional<ProxyCredentials>& credentials) {
    const auto target = hostPort(host, port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (credentials) {
        request += "Proxy-Authorization: Basic " +
                   base64(credentials->username + ":" + credentials->password) + "\r\n";
    }
    request += "\r\n";
    return request;
}

// Only the status line is inspected. It must begin with "HTTP/1.", and the first space must be
// followed by three digits and then a space or the end of the line. Any 2xx code succeeds:
// "HTTP/1.1 200 Connection established" passes, while "HTTP/1.1 407 Proxy Authentication Required"
// gives an error ending with "407 Proxy Authentication Required". A malformed line is quoted cut
// to 80 characters.
std::expected<void, std::string> checkHttpConnectResponse(std::string_view head) {
    auto statusLine = head.substr(0, head.find('\n'));
    if (statusLine.ends_with('\r')) {
        statusLine.remove_suffix(1);
    }
    const auto malformed = [&] {
        return std::unexpected(
            fmt::format("proxy CONNECT: malformed response \"{}\"", statusLine.substr(0, 80)));
    };
    if (!statusLine.starts_with("HTTP/1.")) {
        return malformed();
    }
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 4) {
        return malformed();
    }
    const auto codeText = statusLine.substr(space + 1, 3);
    if (!std::ranges::all_of(codeText, [](char c) { return c >= '0' && c <= '9'; }) ||
        (statusLine.size() > space + 4 && statusLine[space + 4] != ' ')) {
        return malformed();
    }
    if (codeText[0] == '2') {
        return {};
    }
    return std::unexpected(fmt::format("proxy CONNECT: {}", trim(statusLine.substr(space + 1))));
}

// The greeting is version 5, a method count, then the methods; the password method is offered only
// when there are credentials.
std::string socksGreeting(bool haveCredentials) {
    std::string greeting{0x05};
    if (haveCredentials) {
        greeting +=
            {0x02, static_cast<char>(socksMethodNone), static_cast<char>(socksMethodPassword)};
    } else {
        greeting += {0x01, static_cast<char>(socksMethodNone)};
    }
    return greeting;
}

// The reply must be exactly 2 bytes: version 5 and one method. The password method is accepted
// only if it was offered, and any other method is refused.
std::expected<std::uint8_t, std::string> socksChosenMethod(std::span<const std::uint8_t> reply,
                                                           bool haveCredentials) {
    if (reply.size() != 2 || reply[0] != 0x05) {
        return std::unexpected("socks5: the proxy does not speak SOCKS version 5");
    }
    if (reply[1] == socksMethodNone || (reply[1] == socksMethodPassword && haveCredentials)) {
        return reply[1];
    }
    if (reply[1] == socksMethodPassword) {
        return std::unexpected(
            "socks5: the proxy requires a user name and password (none in the proxy URL)");
    }
    return std::unexpected("socks5: the proxy accepted none of our authentication methods");
}

// Sub-negotiation version 1, followed by the user name and password, each preceded by a one-byte
// length, which is why each is limited to 255 bytes.
std::expected<std::string, std::string> socksPasswordRequest(const ProxyCredentials& credentials) {
    if (credentials.username.size() > 255 || credentials.password.size() > 255) {
        return std::unexpected("socks5: user name and password are limited to 255 bytes each");
    }
    std::string request{0x01};
    request += static_cast<char>(credentials.username.size());
    request += credentials.username;
    request += static_cast<char>(credentials.password.size());
    request += credentials.password;
    return request;
}

// The reply is the sub-negotiation version and a status, where only 0 means success.
std::expected<void, std::string> checkSocksPasswordReply(std::span<const std::uint8_t> reply) {
    if (reply.size() != 2 || reply[0] != 0x01) {
        return std::unexpected("socks5: malformed answer to the user name and password");
    }
    if (reply[1] != 0x00) {
        return std::unexpected("socks5: the proxy rejected the user name and password");
    }
    return {};
}

// Version 5, command 1 (CONNECT) and a reserved zero come first. An IP literal is sent as address
// type 1 or 4 with its raw 4 or 16 bytes, a name as type 3 with a length byte; the port follows in
// big-endian order, so 443 becomes 0x01 0xBB.
std::expected<std::string, std::string> socksConnectRequest(std::string_view host,
                                                            std::uint16_t port) {
    std::string request{0x05, 0x01, 0x00};
    if (const auto ip = parseIp(host)) {
        request += static_cast<char>(ip->family == AF_INET ? 0x01 : 0x04);
        request.append(reinterpret_cast<const char*>(ip->bytes.data()), ip->size());
    } else {
        if (host.empty() || host.size() > 255) {
            return std::unexpected("socks5: destination names are limited to 255 bytes");
        }
        request += static_cast<char>(0x03);
        request += static_cast<char>(host.size());
        request += host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

// Returns how many reply bytes are still to be read after the head. head[4] is read as a name's
// length, so the head already holds the first byte of the bound address. That is why one is
// subtracted: an IPv4 reply has 3 address bytes plus 2 port bytes left, 5 in total, and a name of
// length 9 has 11 left.
std::expected<std::size_t, std::string> socksReplyRemainder(std::span<const std::uint8_t> head) {
    if (head.size() != socksReplyHeadSize || head[0] != 0x05) {
        return std::unexpected("socks5: malformed reply to CONNECT");
    }
    if (head[1] != 0x00) {
        return std::unexpected(fmt::format("socks5: CONNECT failed: {}", socksReplyText(head[1])));
    }
    switch (head[3]) {
        case 0x01:
            return 4 - 1 + 2;
        case 0x04:
            return 16 - 1 + 2;
        case 0x03:
            return std::size_t{head[4]} + 2;
        default:
            return std::unexpected("socks5: malformed reply to CONNECT (address type)");
    }
}

}  // namespace vorrelin::rendezvous
