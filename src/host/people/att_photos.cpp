#include "host/people/att_photos.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <functional>
#include <tuple>

#include "host/base/codec.h"
#include "host/base/errors.h"
#include "host/base/records.h"
#include "host/base/text.h"
#include "host/files/files.h"
#include "host/host.h"
#include "host/people/photos.h"

namespace host {

namespace {

constexpr std::array<std::string_view, 2> kHeaderEnds = {"CMD=uploadphoto", "CMD=realupload"};
constexpr size_t kTimeDigits = 14;  // YYYYMMDDhhmmss

struct PhotoBody {
  std::string name;  // the header's "PIN" item; "" when none
  std::string_view bytes;
};

// The header ends at the first of its end lines; text before that is a
// header only when every line of it is a "name=value" item (photo bytes
// that happen to hold a marker are no header). The header is device text.
PhotoBody split_body(std::string_view body) {
  size_t end = std::string_view::npos, marker_size = 0;
  for (auto marker : kHeaderEnds)
    if (size_t at = body.find(marker); at < end) end = at, marker_size = marker.size();
  if (end == std::string_view::npos) return {"", body};
  const std::string_view head = body.substr(0, end);
  if (!head.empty()) {
    if (head.back() != '\n') return {"", body};
    for (auto line : body_lines(head))
      if (line.find('=') == std::string_view::npos) return {"", body};
  }

  // The end line is the marker alone, ended as every body line is, or by
  // a NUL.
  std::string_view rest = body.substr(end + marker_size);
  if (rest.starts_with('\0')) {
    rest.remove_prefix(1);
  } else {
    size_t after = 0;
    if (!next_line(rest, after).value_or("").empty()) throw ValueError("photo header line not ended");
    rest.remove_prefix(after);
  }
  const TextDict header = setValueDic(decode_device_text(head));
  const std::string* name = header.find("PIN");
  return {name ? *name : "", rest};
}

// The capture time a base name starts with ("20240315083000-1001"), if any.
std::optional<DateTime> capture_time(std::string_view base) {
  if (base.size() < kTimeDigits || !all_digits(base.substr(0, kTimeDigits))) return std::nullopt;
  if (base.size() > kTimeDigits && base[kTimeDigits] != '-') return std::nullopt;
  try {
    return strptime(base.substr(0, kTimeDigits), "%Y%m%d%H%M%S");
  } catch (const ValueError&) {
    throw ValueError("photo name holds no real capture time: " + std::string(base));
  }
}

}  // namespace

DateTime saveAttPhoto(Host& host, const Request& request, const Terminal& device) {
  const DateTime arrival = DateTime::now();
  const PhotoBody photo = split_body(request.body);
  if (photo.bytes.empty()) throw ValueError("empty photo");
  if (const int64_t max_bytes = max_photo_bytes(host.settings); static_cast<int64_t>(photo.bytes.size()) > max_bytes)
    throw PhotoTooLarge(max_bytes);
  if (!is_safe_file_name(device.sn)) throw ValueError("serial number not usable as a folder name");

  std::string base, ext;
  DateTime taken = arrival;
  if (photo.name.empty()) {
    // Named by arrival and content: a photo sent again within the second
    // lands on its own file, another photo beside it.
    base = fmt::format("{}-{:016x}", strftime(arrival, "%Y%m%d%H%M%S"), std::hash<std::string_view>{}(photo.bytes));
    ext = "jpg";
  } else {
    std::tie(base, ext) = split_file_name(photo.name);
    if (auto t = capture_time(base)) taken = *t;
  }
  write_whole({photos_folder(host.settings),
               std::filesystem::path("attphoto") / device.sn / strftime(taken, "%Y%m") / (base + "." + ext)},
              photo.bytes);
  return taken;
}

}  // namespace host
