#pragma once
// PBKDF2-HMAC-SHA-256 with a 32-byte derived key (one block).

#include <array>
#include <cstdint>
#include <span>

namespace vorrelin::access {

// PBKDF2 (RFC 8018) with HMAC-SHA-256 and a derived-key length of 32 bytes.
// A count of 1 or less gives exactly one HMAC of salt || 00 00 00 01.
// Passwords of any length are accepted (longer than 64 bytes are hashed first,
// as HMAC requires).
std::array<std::uint8_t, 32> pbkdf2SHA256(std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t> salt, std::int64_t iter);

}  // namespace vorrelin::access
