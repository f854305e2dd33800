#include "app/routes.h"

namespace app {

void add_routes(host::UrlTable& urls, const gate::Module& module) {
  // Handlers join the table as their subsystems are built.
  (void)urls;
  (void)module;
}

}  // namespace app
