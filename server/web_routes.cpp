/*
 * Maps HTTP request targets to replies drawn from a fixed list of embedded files plus one
 * generated configuration document. The content type comes from the file name's extension. The
 * configuration JSON is built once in the constructor, and every request for /config.json gets
 * that same text.
 */
#include "server/web_routes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json_read.h"

namespace vorrelin::server {

// The first matching suffix wins and matching is case-sensitive, so "logo.PNG" gets
// application/octet-stream.
std::string_view contentTypeFor(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [extension, type] : kTypes) {
        if (name.ends_with(extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string pageConfigJson(const std::vector<std::string>& stunURLs) {
    core::Json servers = core::Json::array();
    for (const std::string& url : stunURLs) {
        servers.push_back({{"urls", core::Json::array({url})}});
    }
    // Compact output; invalid UTF-8 in a URL is replaced instead of making dump throw.
    return core::Json{{"iceServers", servers}}.dump(-1, ' ', false,
                                                    core::Json::error_handler_t::replace);
}

WebRoutes::WebRoutes(std::span<const EmbeddedFile> files, const std::vector<std::string>& stunURLs)
    : files_(files), config_(pageConfigJson(stunURLs)) {}

HttpReply WebRoutes::get(std::string_view target) const {
    // Query and fragment are cut off, so "/app.js?v=2" looks up "app.js"; a target not starting
    // with "/" gets 404.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path == "/config.json") {
        return {200, "application/json", config_};
    }
    if (path == "/") {
        path = "/index.html";
    }
    if (path.starts_with('/')) {
        path.remove_prefix(1);
        // Exact comparison with no percent-decoding or ".." handling.
        auto file = std::ranges::find(files_, path, &EmbeddedFile::name);
        if (file != files_.end()) {
            return {200, std::string(contentTypeFor(file->name)), std::string(file->bytes)};
        }
    }
    return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace vorrelin::server
