/*
 * Tests the handling of two secret environment variables. parsePermanentPassword turns a
 * "pbkdf2-sha256$count$salt$key" string into count, salt and hash, or into one of two error
 * messages; loadPermanentPassword wraps it and logs one line for each value it is given; loadIDKey
 * keeps a 64-hex-digit key unchanged or yields an empty string without logging;
 * takeSecretVariables reads both variables and removes them from the environment. Log output is
 * captured from stderr and stripped of its timestamp before comparison.
 */
#include "access/secret_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vorrelin::access {
namespace {

// Eight salt bytes written as 16 hex digits; the seven-byte variant below is refused.
const std::string kSalt8 = "0011223344556677";
// 32 key bytes counting up from 0x00 to 0x1f, which DecodesFieldsOfEitherCase relies on when it
// checks that hash[i] equals i.
const std::string kKey32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Builds a value in the accepted layout, scheme then three fields joined by '$', so each case can
// change one field and keep the others valid.
std::string permanentValue(std::string_view iter, std::string_view salt = kSalt8,
                           std::string_view key = kKey32) {
    return std::string("pbkdf2-sha256$") + std::string(iter) + "$" + std::string(salt) + "$" +
           std::string(key);
}

// The messages of the log lines written to stderr, without their date and time.
std::vector<std::string> logMessages(const std::string& captured) {
    // The stamp is fixed-width, so its length is taken from a sample line and the prefix is cut by
    // size rather than parsed.
    constexpr std::size_t kStampSize = std::string_view("2024/01/31 12:34:56 ").size();
    std::vector<std::string> messages;
    std::size_t start = 0;
    // Splits the capture at each line feed; a last piece without one fails the check but is still
    // kept, and start jumps to the end so the loop stops.
    while (start < captured.size()) {
        const std::size_t end = captured.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "log line without line feed";
        const std::string line = captured.substr(start, end - start);
        EXPECT_GT(line.size(), kStampSize) << line;
        // std::min keeps substr in range for a line shorter than the stamp, which the check above
        // has already reported.
        messages.push_back(line.substr(std::min(kStampSize, line.size())));
        start = end == std::string::npos ? captured.size() : end + 1;
    }
    return messages;
}

// The three results a value can get; the two refusals differ only in their error text.
enum class Outcome { accepted, unknownFormat, invalidParameters };

struct ParseCase {
    std::string name;
    std::string value;
    Outcome outcome;
};

TEST(ParsePermanentPassword, SortsValuesByOutcome) {
    // Counts from 10000 to 5000000 inclusive pass, with an optional leading plus and leading
    // zeros; a minus, a second sign, blanks, exponent form or more digits than 64 bits hold are
    // invalid parameters. A trailing line feed lands in the key field, so it is also invalid
    // parameters and not unknown format, since the field count and scheme are still right.
    const ParseCase cases[] = {
        {"lowest count", permanentValue("10000"), Outcome::accepted},
        {"highest count", permanentValue("5000000"), Outcome::accepted},
        {"count with plus sign", permanentValue("+10000"), Outcome::accepted},
        {"count with leading zeros", permanentValue("0010000"), Outcome::accepted},
        {"count just below", permanentValue("9999"), Outcome::invalidParameters},
        {"count just above", permanentValue("5000001"), Outcome::invalidParameters},
        {"zero count", permanentValue("0"), Outcome::invalidParameters},
        {"negative count", permanentValue("-10000"), Outcome::invalidParameters},
        {"two signs", permanentValue("+-10000"), Outcome::invalidParameters},
        {"sign only", permanentValue("+"), Outcome::invalidParameters},
        {"empty count", permanentValue(""), Outcome::invalidParameters},
        {"non-numeric count", permanentValue("ten"), Outcome::invalidParameters},
        {"count with blank", permanentValue(" 10000"), Outcome::invalidParameters},
        {"count in exponent form", permanentValue("1e5"), Outcome::invalidParameters},
        {"count beyond 64 bits", permanentValue("99999999999999999999"),
         Outcome::invalidParameters},
        {"salt of 7 bytes", permanentValue("10000", "00112233445566"), Outcome::invalidParameters},
        {"salt in capitals", permanentValue("10000", "AABBCCDDEEFF0011"), Outcome::accepted},
        {"salt with odd digit count", permanentValue("10000", "001122334455667"),
         Outcome::invalidParameters},
        {"salt not hex", permanentValue("10000", "00112233445566zz"), Outcome::invalidParameters},
        {"empty salt", permanentValue("10000", ""), Outcome::invalidParameters},
        {"key of 31 bytes", permanentValue("10000", kSalt8, kKey32.substr(2)),
         Outcome::invalidParameters},
        {"key of 33 bytes", permanentValue("10000", kSalt8, kKey32 + "20"),
         Outcome::invalidParameters},
        {"key with odd digit count", permanentValue("10000", kSalt8, kKey32.substr(1)),
         Outcome::invalidParameters},
        {"key in capitals", permanentValue("10000", kSalt8, std::string(64, 'F')),
         Outcome::accepted},
        {"trailing line feed", permanentValue("10000") + "\n", Outcome::invalidParameters},
        {"three fields", "pbkdf2-sha256$10000$" + kSalt8, Outcome::unknownFormat},
        {"five fields", permanentValue("10000") + "$", Outcome::unknownFormat},
        {"scheme in capitals", "PBKDF2-SHA256$10000$" + kSalt8 + "$" + kKey32,
         Outcome::unknownFormat},
        {"other scheme", "pbkdf2-sha512$10000$" + kSalt8 + "$" + kKey32, Outcome::unknownFormat},
        {"blank before scheme", " " + permanentValue("10000"), Outcome::unknownFormat},
        {"no separators", "secret", Outcome::unknownFormat},
        // the format is judged before the parameters
        {"five fields with bad count", permanentValue("1") + "$x", Outcome::unknownFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parsePermanentPassword(c.value);
        // error() may only be read when parsing failed; the empty string for a success also makes
        // the two refusal checks fail if a value is accepted unexpectedly.
        const std::string error = parsed ? "" : parsed.error();
        switch (c.outcome) {
            case Outcome::accepted:
                EXPECT_TRUE(parsed.has_value()) << error;
                break;
            case Outcome::unknownFormat:
                EXPECT_EQ(error, "permanent password: unknown format, ignored");
                break;
            case Outcome::invalidParameters:
                EXPECT_EQ(error, "permanent password: invalid parameters, ignored");
                break;
        }
    }
}

TEST(ParsePermanentPassword, DecodesFieldsOfEitherCase) {
    // "+4999999" combines the sign with a count just below the top, "aB" in the salt decodes to
    // 0xab, and the key is kKey32 with its last byte 0x1f replaced by "Ff", that is 0xff.
    const auto parsed = parsePermanentPassword("pbkdf2-sha256$+4999999$aBcD0123456789Ef$" +
                                               kKey32.substr(0, 62) + "Ff");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->iter, 4'999'999);
    EXPECT_EQ(parsed->salt,
              (std::vector<std::uint8_t>{0xab, 0xcd, 0x01, 0x23, 0x45, 0x67, 0x89, 0xef}));
    // The first 31 bytes come from kKey32 unchanged, so byte i has the value i.
    for (std::size_t i = 0; i < 31; ++i) {
        EXPECT_EQ(parsed->hash[i], i) << "byte " << i;
    }
    EXPECT_EQ(parsed->hash[31], 0xff);
}

struct LoadCase {
    std::string name;
    std::optional<std::string> value;
    std::vector<std::string> logged;
    bool enabled;
};

// In these cases a missing or empty value logs nothing, every other value logs exactly one line,
// and only the valid one yields a password.
TEST(LoadPermanentPassword, LogsOneLineForEveryValueItWasGiven) {
    const LoadCase cases[] = {
        {"missing", std::nullopt, {}, false},
        {"empty", "", {}, false},
        {"unknown format", "pbkdf2-sha256", {"permanent password: unknown format, ignored"}, false},
        {"invalid parameters",
         permanentValue("9999"),
         {"permanent password: invalid parameters, ignored"},
         false},
        {"valid",
         permanentValue("10000"),
         {"permanent password: enabled (unattended access)"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture starts before the call so every line it logs lands in the buffer, and ends right
        // after so one case's output never mixes with the next.
        testing::internal::CaptureStderr();
        const auto loaded = loadPermanentPassword(c.value);
        EXPECT_EQ(logMessages(testing::internal::GetCapturedStderr()), c.logged);
        EXPECT_EQ(loaded.has_value(), c.enabled);
    }
}

// loadIDKey returns the value byte for byte when it is exactly 64 hex digits in any case, and an
// empty string for anything else, a missing value included.
TEST(LoadIDKey, KeepsOnlySixtyFourHexDigitsUnchanged) {
    const std::string lower = kKey32;
    const std::string upper = std::string(32, 'A') + std::string(32, 'F');
    const std::string mixed = "aB" + kKey32.substr(2);
    const struct {
        std::string name;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"lower case", lower, lower},
        {"capitals are kept", upper, upper},
        {"mixed case is kept", mixed, mixed},
        {"missing", std::nullopt, ""},
        {"empty", "", ""},
        {"63 characters", lower.substr(1), ""},
        {"65 characters", lower + "0", ""},
        {"non-hex character", lower.substr(0, 63) + "g", ""},
        {"blank inside", lower.substr(0, 31) + " " + lower.substr(32), ""},
        {"trailing line feed", lower + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(loadIDKey(c.value), c.expected);
        // Nothing is logged even for a refused key, unlike loadPermanentPassword.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(TakeSecretVariables, ReadsAndRemovesBothVariables) {
    const struct {
        std::string name;
        std::optional<std::string> permanentPassword;
        std::optional<std::string> idKey;
    } cases[] = {
        {"both set", permanentValue("10000"), kKey32},
        {"both empty", "", ""},
        {"only the ID key", std::nullopt, "not a key"},
        {"neither", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv("KVX_STALE_HASLO");
        ::unsetenv("KVX_KLUCZ_ID");
        // Both variables were cleared just above, so only what this case sets is present; the last
        // argument 1 lets setenv overwrite.
        if (c.permanentPassword) {
            ASSERT_EQ(::setenv("KVX_STALE_HASLO", c.permanentPassword->c_str(), 1), 0);
        }
        if (c.idKey) {
            ASSERT_EQ(::setenv("KVX_KLUCZ_ID", c.idKey->c_str(), 1), 0);
        }

        // The result holds each value exactly as set, empty strings and an invalid key included,
        // and nullopt for an unset variable, so no validation happens here.
        const SecretVariables taken = takeSecretVariables();

        EXPECT_EQ(taken.permanentPassword, c.permanentPassword);
        EXPECT_EQ(taken.idKey, c.idKey);
        // Both variables are gone afterwards, even ones never set, so a process started later does
        // not find them in its environment.
        EXPECT_EQ(std::getenv("KVX_STALE_HASLO"), nullptr);
        EXPECT_EQ(std::getenv("KVX_KLUCZ_ID"), nullptr);
    }
}

}  // namespace
}  // namespace vorrelin::access
