#pragma once
// The handlers the server publishes, by endpoint name.
#include "gate/module.h"
#include "host/urls.h"

namespace app {

void add_routes(host::UrlTable& urls, const gate::Module& module);

}  // namespace app
