#pragma once
// The hub's timers on the server's I/O threads.
#include <boost/asio/any_io_executor.hpp>

#include "hub/task_runner.h"

namespace velmora::hub {

std::shared_ptr<TaskRunner> NewAsioTaskRunner(boost::asio::any_io_executor executor);

}  // namespace velmora::hub
