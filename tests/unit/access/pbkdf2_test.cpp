/*
 * Tests pbkdf2SHA256, which derives a 32-byte key from password bytes, salt bytes and an iteration
 * count. Results are checked three ways: against known hex outputs, against one HMAC-SHA256 for
 * counts of one or less, and against OpenSSL's PKCS5_PBKDF2_HMAC over seeded random inputs.
 * bytesOf turns strings into the byte spans the function takes, and toHex turns its result into
 * lowercase hex for comparison.
 */
#include "access/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorrelin::access {
namespace {

// Reinterprets the characters as bytes without copying, so the span is only valid while the text
// is.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two lowercase hex digits per byte, high nibble first: 0x3a gives "3a".
std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xf];
    }
    return hex;
}

// One known answer; 32 bytes are compared because pbkdf2SHA256 yields exactly that many.
struct Vector {
    std::string_view password;
    std::string_view salt;
    std::int64_t iter;
    std::string_view derivedHex;  // first 32 bytes of the published output
};

TEST(Pbkdf2SHA256, MatchesPublishedVectors) {
    const Vector vectors[] = {
        // RFC 7914 section 11 (64-byte outputs there, cut to 32 bytes)
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
        // the widely published PBKDF2-HMAC-SHA-256 vectors with 32-byte output
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(testing::Message() << v.password << "/" << v.salt << " c=" << v.iter);
        // The whole 64-digit string must match, so a single wrong byte fails the case.
        EXPECT_EQ(toHex(pbkdf2SHA256(bytesOf(v.password), bytesOf(v.salt), v.iter)), v.derivedHex);
    }
}

// A count of 1 or less is one HMAC of salt || 00 00 00 01 and nothing more.
TEST(Pbkdf2SHA256, CountOfOneOrLessIsOneHmac) {
    const std::string_view password = "pw";
    // The block index 1 as four big-endian bytes after the salt, the input of the first HMAC of
    // block one; the length argument keeps the zero bytes.
    const std::string salted = std::string("saltsalt") + std::string("\0\0\0\1", 4);
    std::array<std::uint8_t, 32> hmac{};
    unsigned int hmacSize = 0;
    HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), bytesOf(salted).data(),
         salted.size(), hmac.data(), &hmacSize);
    ASSERT_EQ(hmacSize, hmac.size());

    // Zero, negative and the most negative count all give the one-HMAC result, so a count below 2
    // acts as 1 rather than running no rounds.
    for (std::int64_t iter : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-1},
                              std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(iter);
        EXPECT_EQ(pbkdf2SHA256(bytesOf(password), bytesOf("saltsalt"), iter), hmac);
    }
}

// Password lengths around the HMAC block size (64) matter: longer keys are
// hashed first. Salts of any length go through the generic first HMAC.
TEST(Pbkdf2SHA256, AgreesWithOpenSSLOnVariedInputs) {
    // A fixed seed gives the same inputs on every run, so a failing case can be replayed.
    std::mt19937 random(20240601);
    auto randomBytes = [&random](std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    for (std::size_t passwordSize : {0, 1, 32, 63, 64, 65, 128, 200}) {
        // Salts of 51 and 52 bytes plus the 4-byte index make 55 and 56 bytes, either side of the
        // most that fits one SHA-256 block with its padding.
        for (std::size_t saltSize : {0, 8, 51, 52, 64, 100}) {
            for (std::int64_t iter : {2, 3, 257}) {
                SCOPED_TRACE(testing::Message() << "password " << passwordSize << " bytes, salt "
                                                << saltSize << " bytes, c=" << iter);
                const auto password = randomBytes(passwordSize);
                const auto salt = randomBytes(saltSize);
                std::array<std::uint8_t, 32> expected{};
                // OpenSSL takes int sizes and counts; every value here is at most 257, so the
                // casts keep their value.
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                            static_cast<int>(password.size()), salt.data(),
                                            static_cast<int>(salt.size()), static_cast<int>(iter),
                                            EVP_sha256(), static_cast<int>(expected.size()),
                                            expected.data()),
                          1);
                // std::array equality compares all 32 bytes.
                EXPECT_EQ(pbkdf2SHA256(password, salt, iter), expected);
            }
        }
    }
}

}  // namespace
}  // namespace vorrelin::access
