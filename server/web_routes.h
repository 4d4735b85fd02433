#pragma once
// What the server answers to plain HTTP requests: the controller page's files
// and its configuration. Pure, so the mapping from request target to file is
// tested without a socket.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_files.h"

namespace vorrelin::server {

struct HttpReply {
    unsigned status = 200;
    std::string contentType;
    std::string body;
};

class WebRoutes {
  public:
    // stunURLs become the page's ICE servers, served as /config.json.
    WebRoutes(std::span<const EmbeddedFile> files, const std::vector<std::string>& stunURLs);

    // The answer to a GET (or HEAD) of target. Only names of embedded files
    // match, byte for byte, so no target can reach anything else.
    HttpReply get(std::string_view target) const;

  private:
    std::span<const EmbeddedFile> files_;
    std::string config_;
};

// By file name extension; application/octet-stream for anything unknown.
std::string_view contentTypeFor(std::string_view name);

// {"iceServers":[{"urls":[...]}]}: the RTCPeerConnection configuration the page uses.
std::string pageConfigJson(const std::vector<std::string>& stunURLs);

}  // namespace vorrelin::server
