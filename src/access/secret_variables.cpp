/*
 * Takes both secret variables out of the environment first and validates them later.
 * takeSecretVariables only copies and unsets them. loadPermanentPassword splits the value into
 * scheme, count, salt and key through parsePermanentPassword, and loadIDKey keeps only a 64-digit
 * hexadecimal value. A refused value gives an empty result; only the permanent password's reason
 * is logged.
 */
#include "access/secret_variables.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <ranges>

#include "core/log.h"
#include "core/text.h"

namespace vorrelin::access {
namespace {

constexpr const char* kPermanentPasswordVariable = "KVX_STALE_HASLO";
constexpr const char* kIDKeyVariable = "KVX_KLUCZ_ID";
constexpr std::string_view kScheme = "pbkdf2-sha256";
// Enforced by parsePermanentPassword: a count outside 10,000 to 5,000,000 or a salt under 8 bytes
// is refused as kInvalidParameters.
constexpr std::int64_t kMinIter = 10'000;
constexpr std::int64_t kMaxIter = 5'000'000;
constexpr std::size_t kMinSaltSize = 8;
constexpr std::size_t kIDKeyLength = 64;

// The value is copied before unsetenv because the getenv pointer may be overwritten by later
// environment calls; the variable is removed whether or not it was found.
std::optional<std::string> takeVariable(const char* name) {
    std::optional<std::string> value;
    if (const char* found = std::getenv(name)) {
        value.emplace(found);
    }
    ::unsetenv(name);
    return value;
}

// A decimal integer with an optional leading sign and nothing else (no blanks).
// std::from_chars alone refuses "+", and would take "-" after a stripped "+".
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // One sign is stripped before the digit check, so "+42" gives 42 and "-7" gives -7 (later
    // refused by kMinIter), while "+", "" and "+-3" give nullopt.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;  // beyond any accepted count anyway
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    // magnitude is at most INT64_MAX here, so negating it cannot overflow.
    return negative ? -value : value;
}

}  // namespace

SecretVariables takeSecretVariables() {
    SecretVariables secrets;
    secrets.permanentPassword = takeVariable(kPermanentPasswordVariable);
    secrets.idKey = takeVariable(kIDKeyVariable);
    return secrets;
}

std::expected<permanentPassword, std::string> parsePermanentPassword(std::string_view value) {
    std::vector<std::string_view> fields;
    // Empty pieces are kept, so exactly three '$' are needed; any further '$' makes more than four
    // fields, and the value is reported as kUnknownFormat, not kInvalidParameters.
    for (auto field : std::views::split(value, '$')) {
        fields.emplace_back(field.begin(), field.end());
    }
    if (fields.size() != 4 || fields[0] != kScheme) {
        return std::unexpected(std::string(kUnknownFormat));
    }
    const auto iter = parseDecimal(fields[1]);
    auto salt = core::decodeHex(fields[2]);
    const auto hash = core::decodeHex(fields[3]);
    // The key must decode to exactly the 32 bytes of permanentPassword::hash.
    if (!iter || *iter < kMinIter || *iter > kMaxIter || !salt || salt->size() < kMinSaltSize ||
        !hash || hash->size() != sizeof(permanentPassword::hash)) {
        return std::unexpected(std::string(kInvalidParameters));
    }
    permanentPassword parsed{.iter = *iter, .salt = std::move(*salt)};
    std::ranges::copy(*hash, parsed.hash.begin());
    return parsed;
}

std::optional<permanentPassword> loadPermanentPassword(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::nullopt;
    }
    auto parsed = parsePermanentPassword(*value);
    if (!parsed) {
        core::log("{}", parsed.error());
        return std::nullopt;
    }
    core::log("{}", kEnabled);
    return std::move(*parsed);
}

std::string loadIDKey(const std::optional<std::string>& value) {
    // The length is checked on the text itself; decodeHex only confirms the digits, and the
    // original text, not the decoded bytes, is returned.
    if (!value || value->size() != kIDKeyLength || !core::decodeHex(*value)) {
        return {};
    }
    return *value;
}

}  // namespace vorrelin::access
