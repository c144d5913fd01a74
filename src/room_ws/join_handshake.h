#pragma once
// The join handshake of one room connection: the upgrade, the admission queue, the join
// message, authentication, then the map list or the join itself; a joined connection goes
// on as a reader and a writer of its own.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/hub.h"

namespace velmora::http {
class Connection;
}

namespace velmora::room_ws {

class Transport;
class WorkerPools;

// Closes the connection when the room closes, whether the connection exists by then or
// not (the room may close between the checks before the upgrade and the upgrade).
class CloseHook {
 public:
  // Called by the room's Close (under its registry's lock: it only posts).
  void Close();
  // False when the room has closed already: the connection must end.
  bool Attach(const std::shared_ptr<Transport>& transport);

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::weak_ptr<Transport> transport_;
};

// What the upgrade request asked for and what its checks took.
struct JoinParams {
  std::string ip;
  bool queued = false;       // wait=1: through the admission queue
  bool accountJoin = false;  // a map join in the account mode (queued once more after sign-in)
  bool list = false;         // the map-list step
  bool changePassword = false;
  bool hasMap = false;
  std::string mapID;
  bool batch = false;
  std::string browser;
  std::vector<std::string> setCookies;
  // Held until the browser has joined (or the handshake ended).
  hub::Hub::AdmissionReservation reservation;
  // Held until the connection and its TURN revocations are over.
  hub::WorkRegistry::Lease work;
  std::shared_ptr<CloseHook> closeHook;
};

// Runs the handshake of a connection taken over from the HTTP server, on its strand.
void StartJoinHandshake(hub::Hub& hub, WorkerPools& pools, std::unique_ptr<http::Connection> taken, JoinParams params);

}  // namespace velmora::room_ws
