#pragma once
#include <string>

#include "base/error.h"

namespace velmora::app {

// Builds every long-lived object, serves until SIGINT/SIGTERM or a serving error, shuts
// down in order within 10 seconds. The error, if any, becomes the fatal log line.
Status Run(const std::string& configPath);

}  // namespace velmora::app
