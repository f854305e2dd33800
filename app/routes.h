#pragma once
// The handlers the server publishes, by endpoint name.
#include "gate/module.h"
#include "host/net/server.h"
#include "host/net/urls.h"

namespace app {

void add_routes(host::UrlTable& urls, const gate::Module& module);

// The server's callback: the route table's answer, sent once what the
// request wrote is committed (a failed commit is answered 500 instead).
host::Server::Callback request_handler(const host::UrlTable& urls);

}  // namespace app
