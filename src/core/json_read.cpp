/*
 * Parses outside JSON under a nesting limit and reads object members into typed fields under one
 * set of rules. parseJson runs the nlohmann parser without exceptions, with a callback that flags
 * any element deeper than kMaxDepth. JsonObjectReader looks members up through findIncludingNull,
 * and find filters nulls out of that lookup. Each read* method either stores a value of the right
 * kind or clears ok_, which never becomes true again. The reader keeps only a reference to the
 * value, so that value must outlive it.
 */
#include "core/json_read.h"

#include <limits>

namespace vorrelin::core {
namespace {

constexpr int kMaxDepth = 128;

// Folds ASCII A–Z only. Bytes of 0x80 and above compare as they are, so non-ASCII letters that
// differ in case do not match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
        };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
    bool tooDeep = false;
    // Returning false discards the element. tooDeep makes parseJson reject the whole text even
    // when the parse itself completes.
    auto depthGuard = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // With exceptions off, a syntax error comes back as a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), depthGuard,
                             /*allow_exceptions=*/false);
    if (tooDeep || value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// A non-object starts with ok_ false. Every lookup then finds nothing, so no read* call can store
// a value or make ok() true.
JsonObjectReader::JsonObjectReader(const Json& value) : value_(value), ok_(value.is_object()) {}

const Json* JsonObjectReader::find(std::string_view key) const {
    const Json* found = findIncludingNull(key);
    // A null member counts as absent here, so read* calls leave the field untouched.
    return found != nullptr && !found->is_null() ? found : nullptr;
}

const Json* JsonObjectReader::findIncludingNull(std::string_view key) const {
    if (!value_.is_object()) {
        return nullptr;
    }
    const Json* found = nullptr;
    // The exact key wins outright. Otherwise the scan follows document order, so for key "name"
    // with both "Name" and "NAME" present, whichever comes first is used.
    if (auto it = value_.find(key); it != value_.end()) {
        found = &*it;
    } else {
        for (auto member = value_.begin(); member != value_.end(); ++member) {
            if (equalsIgnoringCase(member.key(), key)) {
                found = &member.value();
                break;
            }
        }
    }
    return found;
}

void JsonObjectReader::readString(std::string_view key, std::string& field) {
    if (const auto* member = find(key)) {
        if (member->is_string()) {
            field = member->get_ref<const std::string&>();
        } else {
            ok_ = false;
        }
    }
}

// Assignment engages the optional. An absent member leaves it as the caller had it.
void JsonObjectReader::readString(std::string_view key, std::optional<std::string>& field) {
    if (const auto* member = find(key)) {
        if (member->is_string()) {
            field = member->get_ref<const std::string&>();
        } else {
            ok_ = false;
        }
    }
}

void JsonObjectReader::readBool(std::string_view key, bool& field) {
    if (const auto* member = find(key)) {
        if (member->is_boolean()) {
            field = member->get<bool>();
        } else {
            ok_ = false;
        }
    }
}

void JsonObjectReader::readInt64(std::string_view key, std::int64_t& field) {
    if (const auto* member = find(key)) {
        // The unsigned test must come first, because is_number_integer is true for unsigned values
        // too. Non-negative integers are stored unsigned, so 9223372036854775808 fails here rather
        // than wrapping. Fractions and exponents such as 1.0 or 1e3 reach the last branch and
        // fail.
        if (member->is_number_unsigned()) {
            auto value = member->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                ok_ = false;
            } else {
                field = static_cast<std::int64_t>(value);
            }
        } else if (member->is_number_integer()) {
            field = member->get<std::int64_t>();
        } else {
            ok_ = false;
        }
    }
}

void JsonObjectReader::readUint16(std::string_view key, std::optional<std::uint16_t>& field) {
    if (const auto* member = find(key)) {
        // Negative integers are not unsigned and fail, as do floats. 65535 is stored, while 65536
        // fails.
        if (member->is_number_unsigned() &&
            member->get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()) {
            field = static_cast<std::uint16_t>(member->get<std::uint64_t>());
        } else {
            ok_ = false;
        }
    }
}

void JsonObjectReader::readDouble(std::string_view key, double& field) {
    if (const auto* member = find(key)) {
        // is_number accepts integers too, and they convert to double. Integers above 2^53 may lose
        // precision.
        if (member->is_number()) {
            field = member->get<double>();
        } else {
            ok_ = false;
        }
    }
}

}  // namespace vorrelin::core
