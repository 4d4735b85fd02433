/*
 * Draws n bytes from OpenSSL's RAND_bytes and turns each into one decimal digit with digitForByte,
 * so six digits cost exactly six bytes.
 */
#include "access/rand_digits.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/log.h"

namespace vorrelin::access {

std::string randDigits(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // RAND_bytes takes an int count, so larger requests go in pieces.
    for (std::size_t done = 0; done < n;) {
        const int piece = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
        if (RAND_bytes(bytes.data() + done, piece) != 1) {
            core::log("session password: random source failed");
            std::abort();
        }
        done += static_cast<std::size_t>(piece);
    }
    // Sized up front so transform writes one digit per byte in place; n of zero draws nothing and
    // returns an empty string.
    std::string digits(n, '0');
    std::ranges::transform(bytes, digits.begin(), digitForByte);
    return digits;
}

}  // namespace vorrelin::access
