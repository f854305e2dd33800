// A fingerprint image a device posts: the body's bytes, kept whole in the
// upload area under the device, the person and the finger.
#include <fmt/format.h>

#include "host/files/files.h"
#include "host/files/upload_area.h"
#include "host/host.h"
#include "host/net/console.h"
#include "upload/upload.h"

namespace upload {

namespace {

struct ImageName {
  std::string name;       // the last "_" piece of the stem
  std::string extension;  // from the last dot, with it; "" when none
};

// "dir/sub/12_3_finger.bmp" -> "finger", ".bmp".
ImageName image_name(std::string_view value) {
  const size_t slash = value.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? value : value.substr(slash + 1);
  const size_t dot = file.rfind('.');
  // A dot that starts the name opens no extension.
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? file.substr(0, dot) : file;
  const size_t cut = stem.rfind('_');
  return {std::string(cut == std::string_view::npos ? stem : stem.substr(cut + 1)),
          std::string(has_extension ? file.substr(dot) : std::string_view())};
}

[[noreturn]] void refuse(const Terminal& device, const std::string& why) {
  host::console_line(fmt::format("[*]Fingerprint image of {} refused: {}", device.sn, host::mask_secrets(why)));
  throw host::ValueError(why);
}

void check_piece(const Terminal& device, std::string_view piece) {
  try {
    host::check_file_name(piece);
  } catch (const host::FileError& e) {
    refuse(device, e.what());
  }
}

}  // namespace

Upload fpimage(const gate::Module& m, const Request& request, const Terminal& device) {
  const std::string pin = request.param("PIN").value_or("None");
  const std::string fid = request.param("FID").value_or("None");
  const ImageName image = image_name(request.get("FPImage"));

  // Each device-sent text names one folder or file, never a way out of it.
  for (const std::string* piece : {&pin, &fid})
    if (*piece == "." || *piece == "..") refuse(device, "PIN or FID is a dot path: '" + *piece + "'");
  const std::vector<std::string> folder{device.sn, "fpimage", pin + "-" + fid};
  for (auto& piece : folder) check_piece(device, piece);
  check_piece(device, image.name);
  check_piece(device, image.name + image.extension);
  if (static_cast<int64_t>(request.body.size()) > host::max_body_bytes(m.host.settings))
    refuse(device, fmt::format("{} bytes, above the body limit", request.body.size()));

  try {
    host::write_whole(host::getUploadFileName(m.host.settings, folder, image.name, image.extension), request.body);
  } catch (const host::LinkRefused& e) {
    refuse(device, e.what());
  }
  return Upload{};
}

}  // namespace upload
