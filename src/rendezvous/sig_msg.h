#pragma once
// The envelope of every rendezvous message, in both directions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrelin::rendezvous {

// One ICE server offered by the rendezvous server for one connection request.
struct iceServer {
    std::vector<std::string> URLs;  // "urls", always written
    std::string Username;           // "username", omitted when empty
    std::string Credential;         // "credential", omitted when empty

    bool operator==(const iceServer&) const = default;
};

// Members are written in this order; all but "type" are left out when empty.
struct sigMsg {
    std::string Type;            // "type"
    std::string ID;              // "id": preferred ID (register) or granted ID (registered)
    std::string Key;             // "key": the host's ID key
    std::string Password;        // "password": offered by a controller
    std::string To;              // "to": peer ID a host message is meant for
    std::string From;            // "from": peer ID a server message comes from
    std::string Data;            // "data": compact JSON text of the payload, written in place
    std::string Error;           // "error": reason of a refusal
    std::vector<iceServer> ICE;  // "ice": relay servers for one connection request

    bool operator==(const sigMsg&) const = default;
};

// Decodes one received message into a fresh record; nullopt when the text is
// not a JSON object or a known member has a JSON type that does not fit.
std::optional<sigMsg> decodeSigMsg(std::string_view text);

// Compact JSON in member order, empty members left out.
std::string encodeSigMsg(const sigMsg& message);

}  // namespace vorrelin::rendezvous
