#pragma once
// The threads that do the blocking work of the room's connections (password hashing, the
// account database, outbound calls to the TURN provider, and TURN revocations apart, since
// each may wait about 18 s on a failing endpoint and must not hold up sign-ins). Owned by
// whoever runs the room and joined after the room has closed, before it is destroyed.
#include <boost/asio/thread_pool.hpp>

namespace velmora::room_ws {

class WorkerPools {
 public:
  WorkerPools() : blocking_(2), revocations_(4) {}
  ~WorkerPools() { Join(); }
  WorkerPools(const WorkerPools&) = delete;
  WorkerPools& operator=(const WorkerPools&) = delete;

  boost::asio::thread_pool& Blocking() { return blocking_; }
  boost::asio::thread_pool& Revocations() { return revocations_; }
  // Runs what is queued to its end and joins the threads; once.
  void Join() {
    blocking_.join();
    revocations_.join();
  }

 private:
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool revocations_;
};

}  // namespace velmora::room_ws
