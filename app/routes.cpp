#include "app/routes.h"

#include "upload/upload.h"

namespace app {

void add_routes(host::UrlTable& urls, const gate::Module& module) {
  urls.add("cdata", [&module](host::Request& r) { return upload::cdata(module, r); });
}

}  // namespace app
