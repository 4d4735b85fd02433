#pragma once
// Starting outside programs from a multi-threaded process.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vorrelin::core {

// The full path of a program found through PATH, as execvp would find it.
std::optional<std::string> findExecutable(const std::string& name);

// Starts argv[0] (looked up through PATH) with the current environment and
// standard input, output and error on /dev/null, and does not wait for it.
// The program is reparented to init at once, so no zombie is left behind and
// nothing has to reap it later.
std::expected<void, std::string> spawnDetached(const std::vector<std::string>& argv);

}  // namespace vorrelin::core
