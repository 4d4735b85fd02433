#pragma once
// The two secrets the host takes from its environment: the permanent password
// (already hashed) in KVX_STALE_HASLO and the ID key in KVX_KLUCZ_ID.
//
// Reading them is split from parsing them: the variables must leave the
// environment before any thread starts (setenv/unsetenv race with readers) and
// before any child process could inherit them, while parsing happens later at
// its own start-up step.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrelin::access {

struct SecretVariables {
    std::optional<std::string> permanentPassword;  // KVX_STALE_HASLO as found
    std::optional<std::string> idKey;              // KVX_KLUCZ_ID as found
};

// Reads both variables and removes both from the process environment, whether
// they were set, empty or absent. Call before any other thread exists.
SecretVariables takeSecretVariables();

// The parsed permanent password.
struct permanentPassword {
    std::int64_t iter = 0;                // 10,000 to 5,000,000
    std::vector<std::uint8_t> salt;       // at least 8 bytes
    std::array<std::uint8_t, 32> hash{};  // PBKDF2-HMAC-SHA-256 of the password
};

inline constexpr std::string_view kUnknownFormat = "permanent password: unknown format, ignored";
inline constexpr std::string_view kInvalidParameters =
    "permanent password: invalid parameters, ignored";
inline constexpr std::string_view kEnabled = "permanent password: enabled (unattended access)";

// Parses "pbkdf2-sha256$<count>$<salt hex>$<key hex>" exactly as given (no
// trimming). The error is the log line that tells why it was refused:
// kUnknownFormat or kInvalidParameters.
std::expected<permanentPassword, std::string> parsePermanentPassword(std::string_view value);

// The permanent password from the value of KVX_STALE_HASLO. Logs kEnabled or
// the reason for ignoring it; logs nothing when the value is missing or empty.
std::optional<permanentPassword> loadPermanentPassword(const std::optional<std::string>& value);

// The ID key from the value of KVX_KLUCZ_ID: the value itself, unchanged and
// in its own letter case, when it is exactly 64 hexadecimal digits; otherwise
// empty. Logs nothing.
std::string loadIDKey(const std::optional<std::string>& value);

}  // namespace vorrelin::access
