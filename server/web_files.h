#pragma once
// The controller page's files, compiled into the server at build time (the
// source is generated from server/web/ by embed_web_files.cmake), so the binary
// serves them from anywhere it is installed and never touches the file system
// to answer a request.

#include <span>
#include <string_view>

namespace vorrelin::server {

struct EmbeddedFile {
    std::string_view name;   // path below server/web/, with "/" separators
    std::string_view bytes;  // the file's content
};

std::span<const EmbeddedFile> embeddedWebFiles();

}  // namespace vorrelin::server
