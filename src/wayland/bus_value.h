#pragma once
// D-Bus values read whole into a plain tree, whatever their type. The portal's
// answers are read this way because their shape is not to be trusted: every
// rule about them ("the result if it is an unsigned 32-bit integer, else 0")
// becomes a look at a signature instead of a typed read that might throw.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sdbus {
class Message;
class UnixFd;
}  // namespace sdbus

namespace vorrelin::wayland {

struct BusValue {
    // The value's complete D-Bus type: "u", "s", "a{sv}", "(ii)", "v", ...
    std::string signature;
    // Basic values as themselves (s, o and g as text, h as an owned
    // descriptor); arrays, structures, dictionary entries and variants as
    // their members in order (a variant has exactly one).
    std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                 std::shared_ptr<const sdbus::UnixFd>, std::vector<BusValue>>
        data;

    const std::vector<BusValue>* members() const {
        return std::get_if<std::vector<BusValue>>(&data);
    }
};

// Every value left in message, in order. Throws sdbus::Error only when the
// message itself is broken (the library could not parse what it received).
std::vector<BusValue> readBusValues(sdbus::Message& message);

// The value as an unsigned 32-bit integer (D-Bus u), if it is one.
std::optional<std::uint32_t> asUint32(const BusValue* value);
// The value as a signed 32-bit integer (D-Bus i), if it is one.
std::optional<std::int32_t> asInt32(const BusValue* value);
// The text of a D-Bus s, if the value is one.
std::optional<std::string> asString(const BusValue* value);
// The path of a D-Bus o, if the value is one.
std::optional<std::string> asObjectPath(const BusValue* value);

// What key holds in an a{sv} dictionary (the variant's content); null when
// dictionary is null, not an a{sv}, or lacks the key.
const BusValue* lookup(const BusValue* dictionary, std::string_view key);

}  // namespace vorrelin::wayland
