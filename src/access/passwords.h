#pragma once
// The passwords a controller may offer: the session password made at start-up
// and, when configured, the permanent password for unattended access.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "access/secret_variables.h"

namespace vorrelin::access {

// Longest offer that is hashed against the permanent password; it bounds the
// work an unauthenticated controller can ask of the host.
inline constexpr std::size_t kMaxHashedPasswordSize = 128;

// Both fields are set once at start-up and only read afterwards, so checks
// need no lock.
struct Passwords {
    std::string sessionPassword{};
    std::optional<permanentPassword> permanent{};

    // True when offered matches either password. Empty offers never match.
    // Both comparisons take time that depends on lengths only. The session
    // password is tried first, so it never costs a PBKDF2 computation; offers
    // longer than kMaxHashedPasswordSize are never hashed.
    bool passwordOK(std::string_view offered) const;
};

}  // namespace vorrelin::access
