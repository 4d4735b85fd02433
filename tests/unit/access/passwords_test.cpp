/*
 * Tests Passwords::passwordOK, which accepts an offered password if it equals the session password
 * or, when a permanent password is set, if it derives to the stored PBKDF2-SHA256 hash. The
 * expected hashes are made with OpenSSL's PKCS5_PBKDF2_HMAC, so the test does not use the
 * project's own PBKDF2 to produce the values it checks against. The cases cover exact matching of
 * the session password and the 128-character limit on the permanent one.
 */
#include "access/passwords.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace vorrelin::access {
namespace {

// The same count that parsePermanentPassword accepts as its lowest.
constexpr std::int64_t kIter = 10'000;

// A permanent password made by OpenSSL, independent of our PBKDF2.
permanentPassword permanentFor(std::string_view password) {
    // Fixed nine-byte salt; hash is filled by the OpenSSL call below, which returns 1 on success.
    permanentPassword made{.iter = kIter, .salt = {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), made.salt.data(),
                          static_cast<int>(made.salt.size()), static_cast<int>(made.iter),
                          EVP_sha256(), static_cast<int>(made.hash.size()), made.hash.data()),
        1);
    return made;
}

TEST(PasswordOK, SessionPasswordOnly) {
    const Passwords passwords{.sessionPassword = "123456"};
    // Lengths one short or one long, a single changed digit, a trailing blank and an embedded NUL
    // (a 7-byte string) must all fail, so the comparison covers every byte of the offer and not a
    // C-string prefix.
    const struct {
        std::string offered;
        bool ok;
    } cases[] = {
        {"123456", true},   {"", false},
        {"12345", false},   {"1234567", false},
        {"123457", false},  {"023456", false},
        {"123456 ", false}, {std::string("123456\0", 7), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passwords.passwordOK(c.offered), c.ok) << '"' << c.offered << '"';
    }
}

TEST(PasswordOK, PermanentPasswordBesideSessionPassword) {
    const std::string permanentText = "correct horse battery staple";
    const Passwords passwords{.sessionPassword = "123456",
                              .permanent = permanentFor(permanentText)};
    // Either password opens the same Passwords; dropping the last character or capitalising the
    // first letter of the permanent one does not.
    EXPECT_TRUE(passwords.passwordOK(permanentText));
    EXPECT_TRUE(passwords.passwordOK("123456"));
    EXPECT_FALSE(passwords.passwordOK("correct horse battery stapl"));
    EXPECT_FALSE(passwords.passwordOK("Correct horse battery staple"));
    EXPECT_FALSE(passwords.passwordOK("654321"));
}

// The permanent password is hashed from the offer itself, so only the length
// rule can turn these away.
TEST(PasswordOK, LengthLimitsOfThePermanentPassword) {
    // Each Passwords here is built from the very offer it is then given, so the hash always
    // matches: 128 characters pass, while 129 characters and the empty string are refused.
    const std::string longest(128, 'x');
    const std::string tooLong(129, 'x');
    EXPECT_TRUE(
        (Passwords{.sessionPassword = "123456", .permanent = permanentFor(longest)}.passwordOK(
            longest)));
    EXPECT_FALSE(
        (Passwords{.sessionPassword = "123456", .permanent = permanentFor(tooLong)}.passwordOK(
            tooLong)));
    EXPECT_FALSE(
        (Passwords{.sessionPassword = "123456", .permanent = permanentFor("")}.passwordOK("")));
}

}  // namespace
}  // namespace vorrelin::access
