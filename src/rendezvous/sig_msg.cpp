/*
 * Converts rendezvous messages between JSON text and the sigMsg record. decodeSigMsg parses the
 * text, reads the known string members through core::JsonObjectReader, keeps "data" as compact
 * JSON text and reads each "ice" entry with readIceServer; any type mismatch makes the whole
 * message nullopt. encodeSigMsg writes the members back by hand in a fixed order, leaving out
 * empty ones, and splices "data" in unquoted because it already holds JSON. A null ICE entry or a
 * null URL comes back as an empty server or an empty string, so re-encoding gives "{\"urls\":[]}"
 * or "\"\"" for them.
 */
#include "rendezvous/sig_msg.h"

#include "core/json_read.h"

namespace vorrelin::rendezvous {
namespace {

using json = core::Json;

// One "ice" entry; a null entry reads as an empty one.
bool readIceServer(const json& value, iceServer& server) {
    if (value.is_null()) {
        return true;
    }
    core::JsonObjectReader reader(value);
    // A missing "urls" leaves the list empty; a present one must be an array whose items are
    // strings or null.
    if (const json* urls = reader.find("urls")) {
        if (!urls->is_array()) {
            return false;
        }
        for (const json& url : *urls) {
            if (url.is_string()) {
                server.URLs.push_back(url.get<std::string>());
            } else if (url.is_null()) {
                server.URLs.emplace_back();
            } else {
                return false;
            }
        }
    }
    // Both reads feed the reader's state, so one ok() check below covers them together.
    reader.readString("username", server.Username);
    reader.readString("credential", server.Credential);
    return reader.ok();
}

// Indent -1 gives compact output, and the replace handler substitutes bytes that are not valid
// UTF-8 instead of failing the dump.
std::string quote(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<sigMsg> decodeSigMsg(std::string_view text) {
    auto value = core::parseJson(text);
    if (!value) {
        return std::nullopt;
    }
    sigMsg message;
    core::JsonObjectReader reader(*value);
    reader.readString("type", message.Type);
    reader.readString("id", message.ID);
    reader.readString("key", message.Key);
    reader.readString("password", message.Password);
    reader.readString("to", message.To);
    reader.readString("from", message.From);
    reader.readString("error", message.Error);
    // Checked before "data" and "ice" so a bad string member rejects the message without further
    // work.
    if (!reader.ok()) {
        return std::nullopt;
    }
    // "data" keeps whatever JSON value it holds, null included, as compact text.
    if (const json* data = reader.findIncludingNull("data")) {
        message.Data = data->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (const json* ice = reader.find("ice")) {
        if (!ice->is_array()) {
            return std::nullopt;
        }
        for (const json& entry : *ice) {
            iceServer server;
            if (!readIceServer(entry, server)) {
                return std::nullopt;
            }
            message.ICE.push_back(std::move(server));
        }
    }
    return message;
}

std::string encodeSigMsg(const sigMsg& message) {
    std::string out = "{\"type\":" + quote(message.Type);
    // Shared by the top-level members and each ICE server's username and credential, since both
    // append to the same output.
    auto member = [&out](std::string_view key, const std::string& value) {
        if (!value.empty()) {
            out.append(",\"").append(key).append("\":").append(quote(value));
        }
    };
    member("id", message.ID);
    member("key", message.Key);
    member("password", message.Password);
    member("to", message.To);
    member("from", message.From);
    if (!message.Data.empty()) {
        // Appended without quoting: Data must already hold JSON text, as decodeSigMsg produces.
        out.append(",\"data\":").append(message.Data);
    }
    member("error", message.Error);
    if (!message.ICE.empty()) {
        out.append(",\"ice\":[");
        for (std::size_t i = 0; i < message.ICE.size(); ++i) {
            const iceServer& server = message.ICE[i];
            if (i > 0) {
                out += ',';
            }
            // "urls" is written even when empty, so {"urls":[]} stands for a server with no URLs.
            out += "{\"urls\":[";
            for (std::size_t u = 0; u < server.URLs.size(); ++u) {
                if (u > 0) {
                    out += ',';
                }
                out += quote(server.URLs[u]);
            }
            out += ']';
            member("username", server.Username);
            member("credential", server.Credential);
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return out;
}

}  // namespace vorrelin::rendezvous
