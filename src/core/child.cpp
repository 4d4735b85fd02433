/*
 * findExecutable resolves a name as execvp would, and spawnDetached starts the result through a
 * double fork. The middle child forks the program and exits at once, the parent reaps only that
 * middle child, and init adopts the program. The middle child's exit status tells the parent
 * whether the second fork worked.
 */
#include "core/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vorrelin::core {

std::optional<std::string> findExecutable(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    // A name containing a slash is checked as given, never searched for.
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry, from "::" or a leading or trailing colon, means the current directory,
        // so "/bin:" also tries "./name".
        std::string candidate = dir.empty() ? "." : std::string(dir);
        candidate += '/';
        candidate += name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        dirs.remove_prefix(colon + 1);
    }
}

std::expected<void, std::string> spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return std::unexpected("spawn: no program");
    }
    auto program = findExecutable(argv[0]);
    if (!program) {
        return std::unexpected("spawn " + argv[0] + ": not found in PATH");
    }
    // Everything the children need is prepared here: between fork and exec a
    // multi-threaded process may only make async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        // execve takes char*; the pointers stay valid because argv outlives the fork.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t middle = ::fork();
    if (middle < 0) {
        return std::unexpected(std::string("spawn: fork: ") + std::strerror(errno));
    }
    if (middle == 0) {
        // The middle child forks the real one and leaves at once, so the
        // program is adopted by init and never becomes our zombie.
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            ::close_range(3, ~0U, 0);
            ::execve(program->c_str(), args.data(), environ);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    // Reaping the middle child here keeps it from lingering as a zombie; EINTR just retries.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Status 1 means the second fork failed; an exec failure ends only the program's process with
    // 127 and is not seen here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("spawn " + argv[0] + ": fork failed");
    }
    return {};
}

}  // namespace vorrelin::core
