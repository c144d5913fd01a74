#pragma once
// The hub's timers on the server's I/O threads.
#include <boost/asio/any_io_executor.hpp>

#include "hub/task_runner.h"

namespace velmora::room_ws {

std::shared_ptr<hub::TaskRunner> NewAsioTaskRunner(boost::asio::any_io_executor executor);

}  // namespace velmora::room_ws
