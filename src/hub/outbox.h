#pragma once
// The send queue of one browser, as the hub sees it. Producers never wait: a put into a
// full queue fails, and the producer then closes the connection (sendLocked does both).
// The connection's writer task is the only consumer and the only writer of the socket.
#include <cstddef>
#include <string>

namespace velmora::hub {

inline constexpr std::size_t kSendQueueCapacity = 64;

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Adds a message, sent as a binary or a text frame; false when the queue already holds
  // kSendQueueCapacity messages or was closed.
  virtual bool TryPush(std::string message, bool binary) = 0;
  // Messages waiting to be written.
  virtual std::size_t Size() const = 0;
  // Discards every waiting message.
  virtual void Clear() = 0;
  // Closes the queue once: the writer writes what is queued, a close frame, and ends.
  virtual void CloseSend() = 0;
  // Closes the network connection now (the reader then removes the client).
  virtual void CloseConnection() = 0;
};

}  // namespace velmora::hub
