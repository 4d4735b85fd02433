// vorrelin-rendezvous: the reference rendezvous server. Hosts register on /ws
// and get their 9-digit ID; controllers connect to an ID through the same
// endpoint; the controller page is served on /.

#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "server/options.h"
#include "server/server.h"

namespace {

std::string programName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "vorrelin-rendezvous";
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string urlHost(const vorrelin::server::ListenAddress& listen) {
    return listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorrelin;
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto options = server::parseServerOptions(programName(argc > 0 ? argv[0] : nullptr), args);
    if (!options) {
        (void)!::write(STDERR_FILENO, options.error().text.data(), options.error().text.size());
        return options.error().status;
    }
    auto rendezvous = server::RendezvousServer::bind(*options);
    if (!rendezvous) {
        core::log("{}", rendezvous.error());
        return 1;
    }
    const std::string base = fmt::format("{}:{}", urlHost(options->listen), (*rendezvous)->port());
    core::log("listening on {}: controller page http://{}/, WebSocket ws://{}/ws", base, base,
              base);
    (*rendezvous)->run();
    return 0;
}
