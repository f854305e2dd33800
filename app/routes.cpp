/*
 * Maps endpoint names to the upload, commands and deviceinfo handlers and wraps the route table in
 * the callback the server runs for each request, so that each request's writes are committed or
 * marked failed once its answer is known. The lambdas capture the module and the table by
 * reference, so both must outlive every request the server still serves.
 */
#include "app/routes.h"

#include "commands/commands.h"
#include "deviceinfo/deviceinfo.h"
#include "host/store/db.h"
#include "upload/upload.h"

namespace app {

void add_routes(host::UrlTable& urls, const gate::Module& module) {
  // Each handler gets the module shared by all routes; only getping takes none.
  urls.add("cdata", [&module](host::Request& r) { return upload::cdata(module, r); });
  urls.add("postPhoto", [&module](host::Request& r) { return upload::postPhoto(module, r); });
  urls.add("getreq", [&module](host::Request& r) { return commands::getreq(module, r); });
  urls.add("devpost", [&module](host::Request& r) { return commands::devpost(module, r); });
  urls.add("registry", [&module](host::Request& r) { return deviceinfo::registry(module, r); });
  urls.add("push", [&module](host::Request& r) { return deviceinfo::push(module, r); });
  urls.add("query_device_params", [&module](host::Request& r) { return deviceinfo::query_device_params(module, r); });
  urls.add("rtdata", [&module](host::Request& r) { return deviceinfo::rtdata(module, r); });
  urls.add("getping", [](host::Request& r) { return deviceinfo::getping(r); });
  urls.add("querydata", [&module](host::Request& r) { return commands::querydata(module, r); });
}

host::Server::Callback request_handler(const host::UrlTable& urls) {
  return [&urls](host::Request& r) {
    // The scope opens before dispatch, so whatever a handler writes falls under it; failed() is
    // marked before finish() so a 5xx answer is known when the scope ends.
    host::RequestScope writes;
    host::Response response = urls.dispatch(r);
    // Answered as a server failure: the cached records keep what they held.
    if (response.status >= 500) writes.failed();
    writes.finish();
    return response;
  };
}

}  // namespace app
