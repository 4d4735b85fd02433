/*
 * Turns a D-Bus message into a tree of BusValue without knowing its shape in advance. readValue
 * looks at the type of the next value, reads basic values directly, and recurses into arrays,
 * variants, structures and dictionary entries until the container runs out. The as helpers and
 * lookup then query that tree by exact signature, so a value of an unexpected type yields nullopt
 * or null instead of a failed typed read.
 */
#include "wayland/bus_value.h"

#include <sdbus-c++/sdbus-c++.h>

#include <utility>

namespace vorrelin::wayland {
namespace {

// Reads one basic value as the C++ type matching its D-Bus code and keeps the signature peekType
// gave, so a "u" becomes signature "u" holding a std::uint32_t.
template <typename T>
BusValue readBasic(sdbus::Message& message, std::string signature) {
    T value{};
    message >> value;
    return BusValue{std::move(signature), std::move(value)};
}

// The next value, or nullopt at the end of the current container. D-Bus
// bounds nesting at 64 levels, so the recursion is bounded too.
std::optional<BusValue> readValue(sdbus::Message& message) {
    std::string type;
    std::string contents;
    message.peekType(type, contents);
    // peekType gives an empty type once the current container or the message has no values left;
    // this nullopt ends both readMembers and readBusValues.
    if (type.empty() || type[0] == '\0') {
        return std::nullopt;
    }
    // Collects the members of the container just entered, in order, by recursing until that
    // end-of-container nullopt.
    auto readMembers = [&message]() {
        std::vector<BusValue> members;
        while (auto member = readValue(message)) {
            members.push_back(std::move(*member));
        }
        return members;
    };
    // Only the first character picks the case; for containers, contents holds the inner signature
    // the full one is rebuilt from, e.g. "a" with "{sv}" gives "a{sv}" and "r" with "ii" gives
    // "(ii)".
    switch (type[0]) {
        case 'y':
            return readBasic<std::uint8_t>(message, type);
        case 'b':
            return readBasic<bool>(message, type);
        case 'n':
            return readBasic<std::int16_t>(message, type);
        case 'q':
            return readBasic<std::uint16_t>(message, type);
        case 'i':
            return readBasic<std::int32_t>(message, type);
        case 'u':
            return readBasic<std::uint32_t>(message, type);
        case 'x':
            return readBasic<std::int64_t>(message, type);
        case 't':
            return readBasic<std::uint64_t>(message, type);
        case 'd':
            return readBasic<double>(message, type);
        case 's':
            return readBasic<std::string>(message, type);
        case 'o': {
            sdbus::ObjectPath path;
            message >> path;
            return BusValue{type, std::string(path)};
        }
        case 'g': {
            sdbus::Signature signature;
            message >> signature;
            return BusValue{type, std::string(signature)};
        }
        case 'h': {
            // The shared_ptr lets every copy of the BusValue refer to the one UnixFd.
            auto fd = std::make_shared<sdbus::UnixFd>();
            message >> *fd;
            return BusValue{type, std::shared_ptr<const sdbus::UnixFd>(std::move(fd))};
        }
        case 'a': {
            message.enterContainer(contents);
            BusValue array{"a" + contents, readMembers()};
            message.exitContainer();
            return array;
        }
        case 'v': {
            message.enterVariant(contents);
            // The variant's own signature is just "v"; its single member carries the real type.
            BusValue variant{"v", readMembers()};
            message.exitVariant();
            return variant;
        }
        case 'r': {
            message.enterStruct(contents);
            BusValue structure{"(" + contents + ")", readMembers()};
            message.exitStruct();
            return structure;
        }
        case 'e': {
            message.enterDictEntry(contents);
            BusValue entry{"{" + contents + "}", readMembers()};
            message.exitDictEntry();
            return entry;
        }
        default:
            throw sdbus::Error("org.freedesktop.DBus.Error.InvalidSignature",
                               "unknown D-Bus type " + type);
    }
}

template <typename T>
std::optional<T> as(const BusValue* value, std::string_view signature) {
    // Signature and held alternative must both match: an "i" is refused by asUint32 even when its
    // number would fit.
    if (value == nullptr || value->signature != signature) {
        return std::nullopt;
    }
    if (const T* held = std::get_if<T>(&value->data)) {
        return *held;
    }
    return std::nullopt;
}

}  // namespace

std::vector<BusValue> readBusValues(sdbus::Message& message) {
    std::vector<BusValue> values;
    while (auto value = readValue(message)) {
        values.push_back(std::move(*value));
    }
    return values;
}

std::optional<std::uint32_t> asUint32(const BusValue* value) {
    return as<std::uint32_t>(value, "u");
}

std::optional<std::int32_t> asInt32(const BusValue* value) {
    return as<std::int32_t>(value, "i");
}

std::optional<std::string> asString(const BusValue* value) {
    return as<std::string>(value, "s");
}

std::optional<std::string> asObjectPath(const BusValue* value) {
    return as<std::string>(value, "o");
}

const BusValue* lookup(const BusValue* dictionary, std::string_view key) {
    if (dictionary == nullptr || dictionary->signature != "a{sv}") {
        return nullptr;
    }
    // Entries need two members, key then variant; the first matching key decides, so a later
    // duplicate is never seen.
    for (const BusValue& entry : *dictionary->members()) {
        const auto* pair = entry.members();
        if (pair == nullptr || pair->size() != 2 || asString(&(*pair)[0]) != key) {
            continue;
        }
        const auto* variant = (*pair)[1].members();
        return variant != nullptr && variant->size() == 1 ? &variant->front() : nullptr;
    }
    return nullptr;
}

}  // namespace vorrelin::wayland
