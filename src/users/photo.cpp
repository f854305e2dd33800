// "USERPIC" and "BIOPHOTO" lines: the pictures go to the host's photo store.
#include "host/files/files.h"
#include "host/files/photo_store.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/photos.h"
#include "users/detail.h"

namespace users::detail {

using namespace host;

namespace {

// A link planted in the photo store, and a photo past its size bound, are
// worth a console line whatever the DEBUG setting; the line is refused like
// any failing line.
template <class F>
auto noting_refusals(const Terminal& device, F&& store) {
  try {
    return store();
  } catch (const LinkRefused& e) {
    skipped_record_line("photo of device " + device.sn + " refused: " + e.what());
    throw;
  } catch (const PhotoTooLarge& e) {
    skipped_record_line("photo of device " + device.sn + " refused: " + e.what());
    throw;
  }
}

}  // namespace

LineResult userpic_line(const gate::Module& m, Terminal& device, const TextDict& flds) {
  if (debug_on(m.host.settings)) console_line("rawdata from device " + device.sn + " USERPIC");
  return {noting_refusals(device, [&] { return savePhoto(m.host, device, flds); }), std::nullopt};
}

LineResult biophoto_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp) {
  if (debug_on(m.host.settings)) console_line("rawdata from device " + device.sn + " BIOPHOTO");
  auto stored = noting_refusals(device, [&] { return saveAdPhoto(m.host, device, flds, &emp); });
  const bool changed = stored && !stored->empty();
  return {std::move(stored), changed ? std::optional<Employee>(emp) : std::nullopt};
}

}  // namespace users::detail
