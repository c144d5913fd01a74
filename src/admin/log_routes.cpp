// The activity log routes: reading a day, retention, the moderation switch and download.
#include "admin/handler.h"
#include "http/router.h"

namespace velmora::admin {

// Registered last in the route table.
void Handler::registerLogRoutes(http::Router&) {}

}  // namespace velmora::admin
