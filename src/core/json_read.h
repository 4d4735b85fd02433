#pragma once
// The host's rules for reading JSON from outside (rendezvous messages, their
// payloads, control events), implemented once:
//  - a key is matched exactly first, otherwise without regard to ASCII letter case;
//  - a missing member or a null leaves the field at its zero value;
//  - a value of the wrong JSON type makes the whole object unreadable;
//  - integer fields take JSON integers only (no fraction, no exponent).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorrelin::core {

// Member order is kept, so a value read from outside is written back exactly
// as it came (apart from insignificant blanks).
using Json = nlohmann::ordered_json;

// Parses one JSON text; nullopt when it is not valid JSON or nests deeper than
// the reader accepts (deep nesting would otherwise cost unbounded stack
// elsewhere, e.g. when a value is written back).
std::optional<Json> parseJson(std::string_view text);

// Reads the members of one JSON object into fields. Each read* call leaves the
// field alone when the member is absent or null, stores it when the type fits,
// and otherwise marks the reader as failed; check ok() once at the end.
class JsonObjectReader {
  public:
    // A reader over a value that is not an object starts out failed.
    explicit JsonObjectReader(const Json& value);

    // The member for key (exact match first, then case-insensitive), or
    // nullptr when absent or null.
    const Json* find(std::string_view key) const;
    // The same lookup, but a null member is returned as the null it is.
    const Json* findIncludingNull(std::string_view key) const;

    void readString(std::string_view key, std::string& field);
    void readBool(std::string_view key, bool& field);
    void readInt64(std::string_view key, std::int64_t& field);
    void readDouble(std::string_view key, double& field);
    // Optional variants: absent or null leaves the optional empty.
    void readString(std::string_view key, std::optional<std::string>& field);
    void readUint16(std::string_view key, std::optional<std::uint16_t>& field);

    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

  private:
    const Json& value_;
    bool ok_;
};

}  // namespace vorrelin::core
