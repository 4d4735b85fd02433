#pragma once
// The session password: a few decimal digits from the platform's
// cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorrelin::access {

// The digit one random byte stands for: b modulo 10. Since 256 is not a
// multiple of 10, digits 0 to 5 come 26 times in 256 and 6 to 9 25 times; the
// slight bias is accepted for a short-lived six-digit password.
constexpr char digitForByte(std::uint8_t b) {
    return static_cast<char>('0' + b % 10);
}

// n random decimal digits. Aborts when the random source fails: a password
// made from anything else would be guessable.
std::string randDigits(std::size_t n);

}  // namespace vorrelin::access
