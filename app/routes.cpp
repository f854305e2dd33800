#include "app/routes.h"

#include "commands/commands.h"
#include "upload/upload.h"

namespace app {

void add_routes(host::UrlTable& urls, const gate::Module& module) {
  urls.add("cdata", [&module](host::Request& r) { return upload::cdata(module, r); });
  urls.add("postPhoto", [&module](host::Request& r) { return upload::postPhoto(module, r); });
  urls.add("getreq", [&module](host::Request& r) { return commands::getreq(module, r); });
  urls.add("devpost", [&module](host::Request& r) { return commands::devpost(module, r); });
}

}  // namespace app
