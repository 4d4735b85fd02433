#include "access/passwords.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <span>

#include "access/pbkdf2.h"

namespace vorrelin::access {
namespace {

// Different lengths are unequal at once (the lengths are not secret: the
// session password always has six digits); equal lengths are compared over
// every byte.
bool equalInConstantTime(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool Passwords::passwordOK(std::string_view offered) const {
    if (offered.empty()) {
        return false;
    }
    if (equalInConstantTime(offered, sessionPassword)) {
        return true;
    }
    if (!permanent || offered.size() > kMaxHashedPasswordSize) {
        return false;
    }
    const std::span password(reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size());
    const auto derived = pbkdf2SHA256(password, permanent->salt, permanent->iter);
    return CRYPTO_memcmp(derived.data(), permanent->hash.data(), derived.size()) == 0;
}

}  // namespace vorrelin::access
