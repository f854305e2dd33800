// "USERPIC" and "BIOPHOTO" lines: the pictures go to the host's photo store.
#include "host/console.h"
#include "host/host.h"
#include "host/photos.h"
#include "users/detail.h"

namespace users::detail {

using namespace host;

LineResult userpic_line(const gate::Module& m, Terminal& device, const TextDict& flds) {
  if (debug_on(m.host.settings)) console_line("rawdata from device " + device.sn + " USERPIC");
  return {savePhoto(m.host, device, flds), std::nullopt};
}

LineResult biophoto_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp) {
  if (debug_on(m.host.settings)) console_line("rawdata from device " + device.sn + " BIOPHOTO");
  auto stored = saveAdPhoto(m.host, device, flds, &emp);
  const bool changed = stored && !stored->empty();
  return {std::move(stored), changed ? std::optional<Employee>(emp) : std::nullopt};
}

}  // namespace users::detail
