// vorrelin-host: start-up in a fixed order, then the reconnect loop, which
// never ends; the process stops only when it is killed.

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "access/passwords.h"
#include "access/rand_digits.h"
#include "access/secret_variables.h"
#include "access/wrong_try_limiter.h"
#include "core/log.h"
#include "core/options.h"
#include "core/status.h"
#include "desktop/backend_choice.h"
#include "desktop/frame_source.h"
#include "desktop/input_facade.h"
#include "rendezvous/client.h"
#include "session/registry.h"
#include "session/session.h"
#include "wayland/startup.h"
#include "wayland/token_file.h"
#include "x11/capture.h"
#include "x11/injector.h"

namespace {

using namespace vorrelin;

constexpr auto kReconnectPause = std::chrono::seconds(3);

std::string programName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "vorrelin-host";
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void writeToStderr(const std::string& text) {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    // The two secrets leave the environment before anything else runs, so no
    // thread or child process ever sees them; they are parsed further down.
    const access::SecretVariables secrets = access::takeSecretVariables();

    // Process-wide state, on this one thread: the display back end is chosen
    // from the environment alone; the X11 grabber and injector are the
    // defaults (the facade asks useWayland on every call, and the injector
    // opens no connection before its first event); the session registry is
    // made.
    desktop::chooseBackend();
    desktop::installFrameSource(x11::frameSource());
    desktop::inputFacade().installX11(std::make_unique<x11::X11Injector>());
    session::processRegistry();
    // Under Wayland: the portal grabber replaces the X11 one, the portal
    // input joins the facade, and the idle watch starts.
    wayland::init([] { return session::sessionCount(); });

    // Options.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto parsed = core::parseOptions(programName(argc > 0 ? argv[0] : nullptr), args);
    if (!parsed) {
        writeToStderr(parsed.error().text);
        return parsed.error().status;
    }
    const core::Options& options = *parsed;
    const std::string idFilePath = options.idfile;
    const std::string hostID = core::validHostID(options.id) ? options.id : std::string();
    const std::vector<std::string> iceURLs = core::parseStun(options.stun);
    wayland::setPortalTokenPath(options.portaltoken);

    // Passwords and the ID key: the session password exists before either
    // secret is looked at, and all of it before the first connection attempt.
    access::Passwords passwords{.sessionPassword = access::randDigits(6)};
    passwords.permanent = access::loadPermanentPassword(secrets.permanentPassword);
    const std::string idKey = access::loadIDKey(secrets.idKey);
    access::WrongTryLimiter limiter;

    // The client is made before the sessions' environment, which sends
    // through it; both live until the process is killed.
    std::unique_ptr<rendezvous::Client> client;
    const session::SessionEnvironment sessions{
        .iceURLs = iceURLs,
        .sendSig = [&client](const rendezvous::sigMsg& message) { client->sendSig(message); },
        .input = desktop::inputFacade(),
    };

    client = std::make_unique<rendezvous::Client>(
        rendezvous::ClientSettings{.hostID = hostID,
                                   .idKey = idKey,
                                   .sessionPassword = passwords.sessionPassword,
                                   .idFilePath = idFilePath},
        rendezvous::AccessChecks{
            .tooManyWrongTries = [&limiter] { return limiter.tooManyWrongTries(); },
            .passwordOK = [&passwords](std::string_view p) { return passwords.passwordOK(p); },
            .noteWrongTry = [&limiter] { limiter.noteWrongTry(); },
        },
        rendezvous::SessionHooks{
            .startSession =
                [&sessions](const std::string& peer,
                            const std::vector<rendezvous::iceServer>& relays) {
                    session::startSession(sessions, peer, relays);
                },
            .onAnswer =
                [](const std::string& peer, const std::string& data) {
                    if (auto found = session::getSession(peer)) {
                        found->onAnswer(data);
                    }
                },
            .onICE =
                [](const std::string& peer, const std::string& data) {
                    if (auto found = session::getSession(peer)) {
                        found->onICE(data);
                    }
                },
        });

    while (true) {
        const std::string error = client->runConn(options.server);
        core::log("rendezvous link lost: {} (reconnecting in 3s)", error);
        core::writeStatusLine("STATUS offline");
        std::this_thread::sleep_for(kReconnectPause);
    }
}
