#pragma once
// The portal's two-stage requests as one blocking call: the method returns a
// request handle at once, the real answer comes later as a Response signal on
// the request object, usually once the person at the computer has answered a
// dialog.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wayland/bus_connection.h"
#include "wayland/bus_value.h"

namespace vorrelin::wayland {

using namespace std::chrono_literals;

// How long the person at the computer has to answer.
inline constexpr std::chrono::steady_clock::duration kPortalAnswerTime = 180s;

// A fresh handle token: "kvx" and 16 lower-case hex digits of 8 random bytes.
std::string token();

// The request object the portal makes for a call from uniqueName with the
// given handle token.
std::string expectedRequestPath(std::string_view uniqueName, std::string_view handleToken);

// The a{sv} results of a Response; nullopt when the Response had none.
using PortalResults = std::optional<BusValue>;

// Calls method ("interface.member") on the portal object with leadingArgs
// followed by options (given a fresh "handle_token"), then waits up to
// answerTime from the method's reply for the Response. Errors come unwrapped:
// the caller names the step. Ends early with "connection closed" when conn is
// closed while it waits.
std::expected<PortalResults, std::string> portalRequest(
    BusConnection& conn, const std::string& method, BusOptions options,
    std::vector<BusArg> leadingArgs = {},
    std::chrono::steady_clock::duration answerTime = kPortalAnswerTime);

}  // namespace vorrelin::wayland
