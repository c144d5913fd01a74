/*
 * Applies a shared allowance to every message, then routes it by type to the hub. False comes back
 * only when that allowance refuses or a join arrives here; unknown types are ignored.
 */
#include "room_ws/dispatch.h"

#include "hub/hub.h"
#include "hub/wire.h"

namespace velmora::room_ws {

using namespace std::chrono_literals;

bool Dispatcher::Handle(std::string_view data, bool binary, std::chrono::steady_clock::time_point now) {
  if (!all_.allow(now, 1s, 160)) return false;
  // Without batch, a binary frame falls through and is read as a typed message.
  if (binary && client_->batch) {
    hub_.handleBinaryMove(client_, data);
    return true;
  }
  auto type = hub::wire::MessageType(data);
  if (!type) return true;
  if (*type == "move") {
    hub_.handleMove(client_, data);
  } else if (*type == "chat") {
    // A refused chat is dropped, yet the result is still true.
    if (chat_.allow(now, 5s, 8)) hub_.handleChat(client_, data);
  } else if (*type == "reaction") {
    if (reaction_.allow(now, 1s, 4)) hub_.handleReaction(client_, data);
  } else if (*type == "avatar") {
    if (avatar_.allow(now, 1s, 3)) hub_.updateAvatar(client_, data);
  } else if (*type == "voice_status") {
    hub_.handleVoiceStatus(client_, data);
  } else if (*type == "sfu") {
    if (sfu_.allow(now, 1s, 100)) hub_.HandleMedia(client_, data);
  } else if (*type == "join") {
    return false;
  }
  return true;
}

}  // namespace velmora::room_ws
