// The source connection's pump: the encoded stream of one output goes to its
// server over the connection the server accepted, from a bounded queue, on a
// thread of its own, so that neither the encoder nor the mixer ever waits on
// the network.
//
// A connection that fails (the server closed it, a write failed, or the
// server took nothing while the queue filled up) ends the pump; Failed then
// tells so and Error why. Reconnecting is the owner's business.
#pragma once

#include "engine/ushoutcast.h"
#include "platform/usocket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

class TSourcePump {
  public:
    // Sock: a connection the server accepted as a source (OpenSourceConnection).
    TSourcePump(std::unique_ptr<TTcpClient> Sock, size_t MaxQueueBytes, TShoutLogFn Log = {});
    // Ends the thread and closes the connection.
    ~TSourcePump();
    TSourcePump(const TSourcePump&) = delete;
    TSourcePump& operator=(const TSourcePump&) = delete;

    // Queues bytes of the stream; never waits.
    void Offer(const char* Data, size_t Count);

    bool Failed() const { return FFailed.load(); }
    std::string Error() const;
    uint64_t BytesSent() const { return FSent.load(); }
    // Bytes queued and not yet sent.
    size_t Queued() const;

  private:
    void Run(std::stop_token Stop);
    void Fail(const std::string& Why);

    std::unique_ptr<TTcpClient> FSock;
    const size_t FMaxQueue;
    TShoutLogFn FLog;
    mutable std::mutex FLock;
    std::condition_variable_any FHasData;
    std::string FQueue;
    std::string FError;
    std::atomic<bool> FFailed{false};
    std::atomic<uint64_t> FSent{0};
    std::jthread FThread;
};
