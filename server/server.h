#pragma once
// vorrelin-rendezvous on the network: one listening socket for the controller
// page (HTTP) and the WebSocket endpoint /ws shared by hosts and controllers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/options.h"

namespace vorrelin::server {

// Limits on what one connection may send.
struct ConnectionLimits {
    std::size_t maxMessageBytes = 64 * 1024;
    double burstMessages = 50;
    double messagesPerSecond = 20;
    // Written but not yet taken by a client that stopped reading.
    std::size_t maxQueuedBytes = 1024 * 1024;
};

class RendezvousServer {
  public:
    // Binds the listening socket; port 0 picks a free one (see port()).
    static std::expected<std::unique_ptr<RendezvousServer>, std::string> bind(
        const ServerOptions& options, ConnectionLimits limits = {});

    struct Core;
    // Use bind(); Core is private to the implementation.
    explicit RendezvousServer(std::unique_ptr<Core> core);
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;
    ~RendezvousServer();

    std::uint16_t port() const;

    // Serves on the calling thread until SIGINT or SIGTERM arrives.
    void run();

  private:
    std::unique_ptr<Core> core_;
};

}  // namespace vorrelin::server
