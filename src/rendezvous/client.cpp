/*
 * Runs one rendezvous connection at a time. runConn dials, publishes the connection under sigMu so
 * that sendSig can write to it from any thread, registers, then reads and decodes messages and
 * passes each to handle until a read fails or a "replaced" arrives. handle sends "registered" to
 * onRegistered and "connect" to onConnect, forwards "answer" and "ice" data to the session hooks,
 * and ignores every other type. hostID_ and registeredOnce are used only by the thread that runs
 * runConn.
 */
#include "rendezvous/client.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/status.h"

namespace vorrelin::rendezvous {
namespace {

constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr std::string_view kReplacedError = "ID taken over";

}  // namespace

Client::Client(ClientSettings settings, AccessChecks access, SessionHooks sessions)
    : settings_(std::move(settings)),
      access_(std::move(access)),
      sessions_(std::move(sessions)),
      hostID_(settings_.hostID) {}

std::string Client::runConn(const std::string& url) {
    auto dialed = dialWebSocket(url);
    if (!dialed) {
        return dialed.error();
    }
    std::shared_ptr<WebSocketConnection> connection = std::move(*dialed);
    {
        std::lock_guard lock(sigMu);
        // sigConn still holds the previous connection after runConn returns; only the next
        // successful dial replaces it here, so sendSig between dials writes to a closed
        // connection.
        sigConn = connection;
    }

    // After a "replaced", hostID_ is empty, so this registration carries no preferred ID.
    sendSig(sigMsg{.Type = "register", .ID = hostID_, .Key = settings_.idKey});

    std::string ended;
    while (true) {
        auto received = connection->read();
        if (!received) {
            ended = received.error();
            break;
        }
        auto message = decodeSigMsg(*received);
        // A frame that does not decode is skipped and the connection stays up.
        if (!message) {
            continue;
        }
        if (!handle(*message)) {
            ended = kReplacedError;
            break;
        }
    }
    // The connection is never read again. Closing it frees the socket at
    // once; sessions that still send to it until the next dial get a quick
    // failure instead of a 10-second wait.
    connection->close();
    return ended;
}

bool Client::handle(const sigMsg& message) {
    if (message.Type == "registered") {
        onRegistered(message.ID);
    } else if (message.Type == "replaced") {
        core::log("this ID is now used by another computer with the same key; asking for a new ID");
        hostID_.clear();
        return false;
    } else if (message.Type == "connect") {
        onConnect(message);
    } else if (message.Type == "answer") {
        if (sessions_.onAnswer) {
            sessions_.onAnswer(message.From, message.Data);
        }
    } else if (message.Type == "ice") {
        if (sessions_.onICE) {
            sessions_.onICE(message.From, message.Data);
        }
    }
    return true;
}

void Client::onRegistered(const std::string& grantedID) {
    // The ID file and ready line are written on the first registration and again only when the
    // server grants a different ID; a reconnect that keeps the same ID just rewrites the status
    // line.
    if (!registeredOnce || grantedID != hostID_) {
        hostID_ = grantedID;
        registeredOnce = true;
        core::printReady(settings_.idFilePath, hostID_, settings_.sessionPassword);
    }
    core::writeStatusLine("STATUS online");
}

void Client::onConnect(const sigMsg& message) {
    const std::string& peer = message.From;
    if (access_.tooManyWrongTries()) {
        core::log("connection from {} refused: too many wrong passwords recently", peer);
        sendSig(sigMsg{.Type = "error", .To = peer, .Error = "too many attempts"});
        return;
    }
    if (access_.passwordOK(message.Password)) {
        if (sessions_.startSession) {
            // The hook, peer and relays are copied into the thread, so it does not depend on
            // message outliving this call; detaching lets the reading loop go on at once.
            std::thread([start = sessions_.startSession, peer, relays = message.ICE] {
                start(peer, relays);
            }).detach();
        }
        return;
    }
    // The wrong try is counted before the error is sent, so it affects the very next "connect"
    // check.
    access_.noteWrongTry();
    core::log("connection from {} rejected: wrong password", peer);
    sendSig(sigMsg{.Type = "error", .To = peer, .Error = "wrong password"});
}

void Client::sendSig(const sigMsg& message) {
    // Encoding happens outside the lock, so the mutex only serialises the write and the pointer
    // read.
    const std::string encoded = encodeSigMsg(message);
    std::lock_guard lock(sigMu);
    if (sigConn) {
        (void)sigConn->writeText(encoded, kWriteDeadline);
    }
}

}  // namespace vorrelin::rendezvous
