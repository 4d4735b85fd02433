/*
 * Writes the content to path plus ".tmp", closes it and renames it over path, so path holds either
 * the old file or the whole new one. Each failure returns the step, the file name and
 * strerror(errno).
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/text.h"

namespace vorrelin::core {
namespace {

std::string errnoText(std::string_view step, const std::string& path) {
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> writeFileAtomically(const std::string& path,
                                                     std::string_view content) {
    const std::string temporary = path + ".tmp";
    // An existing temporary twin is truncated and keeps its permission bits.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(errnoText("open", temporary));
    }
    if (!writeAll(fd, content)) {
        // Built before close, which may change errno.
        auto error = errnoText("write", temporary);
        ::close(fd);
        return std::unexpected(error);
    }
    // close can report a deferred write error, so it is checked before the rename makes the file
    // visible.
    if (::close(fd) != 0) {
        return std::unexpected(errnoText("close", temporary));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(errnoText("rename", temporary));
    }
    return {};
}

}  // namespace vorrelin::core
