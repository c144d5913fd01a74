#pragma once
// What a joined client's messages do: the rate windows (all messages, and per kind), and
// the hand-over of each message to the hub's operation for it. Network-free, so that the
// reader task only reads and the rules can be tried without a socket.
#include <chrono>
#include <string_view>

#include "hub/client.h"

namespace velmora::hub {
class Hub;
}

namespace velmora::room_ws {

class Dispatcher {
 public:
  Dispatcher(hub::Hub& hub, hub::ClientPtr client) : hub_(hub), client_(std::move(client)) {}

  // Handles one message received at `now` (the monotonic clock); false when the
  // connection must end (a flood past the overall window, or a second "join").
  bool Handle(std::string_view data, bool binary, std::chrono::steady_clock::time_point now);

 private:
  hub::Hub& hub_;
  hub::ClientPtr client_;
  hub::MessageWindow all_, sfu_, chat_, avatar_, reaction_;
};

}  // namespace velmora::room_ws
