/*
 * Produces the host's stdout line protocol, the ready banner and the ID file contents. Each output
 * is built as one complete string and then handed to writeAll in a single call. Write failures are
 * ignored everywhere. printReady writes the banner first and then the ID file.
 */
#include "core/status.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/text.h"

namespace vorrelin::core {
namespace {

constexpr std::string_view kRule = "========================================";

}  // namespace

void writeStatusLine(std::string_view line) {
    // The line is copied so the feed can be appended and both go out in a single write.
    std::string whole(line);
    whole += '\n';
    (void)writeAll(STDOUT_FILENO, whole);
}

std::string displayedID(std::string_view hostID) {
    // Only a 9-byte ID is grouped: "123456789" becomes "123 456 789", while "12345" comes back
    // unchanged.
    if (hostID.size() != 9) {
        return std::string(hostID);
    }
    std::string grouped;
    grouped.append(hostID.substr(0, 3)).append(" ");
    grouped.append(hostID.substr(3, 3)).append(" ");
    grouped.append(hostID.substr(6, 3));
    return grouped;
}

std::string bannerText(std::string_view hostID, std::string_view sessionPassword) {
    std::string text;
    text.append(kRule).append("\n");
    text.append("  Vorrelin - ten komputer jest gotowy\n");
    text.append("  Twoje ID:  ").append(displayedID(hostID)).append("\n");
    text.append("  Haslo:     ").append(sessionPassword).append("\n");
    text.append("  Podaj je osobie, ktora ma sie polaczyc.\n");
    text.append(kRule).append("\n");
    return text;
}

std::string idFileContent(std::string_view hostID, std::string_view sessionPassword) {
    nlohmann::ordered_json object;
    // ordered_json keeps insertion order, so "id" always precedes "pass" in the output.
    object["id"] = std::string(hostID);
    object["pass"] = std::string(sessionPassword);
    // Replace invalid UTF-8 rather than throw: a granted ID is taken as it comes.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeIDFile(const std::string& idFilePath, std::string_view hostID,
                 std::string_view sessionPassword) {
    // An empty path means no ID file is wanted.
    if (idFilePath.empty()) {
        return;
    }
    (void)writeFileAtomically(idFilePath, idFileContent(hostID, sessionPassword));
}

void printReady(const std::string& idFilePath, std::string_view hostID,
                std::string_view sessionPassword) {
    // The whole banner goes out in one write, so no status line written by
    // another thread can land between its lines.
    (void)writeAll(STDOUT_FILENO, bannerText(hostID, sessionPassword));
    // The ID file comes after the banner, and its failure is not reported.
    writeIDFile(idFilePath, hostID, sessionPassword);
}

}  // namespace vorrelin::core
