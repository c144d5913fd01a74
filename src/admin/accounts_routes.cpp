// The account routes: listing, creating and updating, importing, password resets,
// deletion and export of the accounts in the store.
#include "admin/handler.h"
#include "http/router.h"

namespace velmora::admin {

// Registered in the place of the route table between the admin password and the maps.
void Handler::registerAccountRoutes(http::Router&) {}

}  // namespace velmora::admin
