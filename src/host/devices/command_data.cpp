/*
 * Builds the data text of device commands: one biometric template chosen by row id and index, and
 * a person's newest biometric or user photo as a DATA UPDATE line. getCacheBioData tries the host
 * cache under template_cache_key first and only then reads the BioData row. newest_photo scans
 * every device folder of the photo store for the latest image of the PIN and base64-encodes it.
 */
#include "host/devices/command_data.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/base/codec.h"
#include "host/base/constants.h"
#include "host/base/json.h"
#include "host/files/files.h"
#include "host/host.h"
#include "host/people/personnel.h"
#include "host/people/templates.h"
#include "host/store/models.h"

namespace host {

namespace {

// A template in one command line; none when nothing is left.
std::optional<std::string> one_line(std::string_view text) {
  std::string out = template_in_one_line(text);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> getCacheBioData(Host& host, std::string_view row_key, std::string_view index_key) {
  // Both keys must parse as integers; the index is then rendered from its number for the cache key
  // and the JSON lookup.
  auto row_id = parse_int(row_key);
  auto index = parse_int(index_key);
  if (!row_id || !index) return std::nullopt;
  const std::string index_text = std::to_string(*index);

  // A cached text that yields nothing in one line falls through to the database row.
  if (auto cached = host.cache().get(template_cache_key(host.settings, *row_id, index_text));
      cached && cached->is_text())
    if (auto t = one_line(cached->as_text())) return t;

  auto row = objects<BioData>(host.conn()).first({{"id", Value(*row_id)}});
  if (!row) return std::nullopt;
  // A single-template type holds one template, so its bio_no must equal the requested index.
  if (!is_multi_template_type(row->bio_type)) {
    if (row->bio_no != *index) return std::nullopt;
    return one_line(row->bio_tmp);
  }
  Value all;
  try {
    // A multi-template row holds a JSON object keyed by index; malformed JSON or a non-object
    // gives none instead of an error.
    all = json_parse(row->bio_tmp);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!all.is_map()) return std::nullopt;
  const Value* member = all.as_map().find(index_text);
  // Falls back to the key as the request spelled it, for a member stored under that spelling
  // instead of the parsed number's text.
  if (!member) member = all.as_map().find(index_key);
  if (!member || !member->is_text()) return std::nullopt;
  return one_line(member->as_text());
}

namespace {

namespace fs = std::filesystem;

bool is_image(const fs::path& file) {
  std::string ext = file.extension().string();
  // ASCII lower-casing, so ".JPG" matches as well as ".jpg".
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".gif";
}

// The newest photo of a person in the photo store, whichever device sent
// it: <photos>/<kind>/<device sn>/<formatted PIN>/<name>.<image extension>.
// Files being written carry another extension and are passed over.
std::optional<std::string> newest_photo(const Host& host, std::string_view kind, std::string_view pin_text) {
  std::string pin;
  try {
    // A PIN that formatPIN rejects gives none, and the formatted PIN must also pass
    // is_safe_file_name before it becomes a path component.
    pin = formatPIN(pin_text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!is_safe_file_name(pin)) return std::nullopt;
  const fs::path root = fs::path(host.settings.get_text_in("files", "photos")) / std::string(kind);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  // Errors land in ec instead of throwing; a missing folder or an unreadable entry is skipped.
  for (const auto& device_dir : fs::directory_iterator(root, ec)) {
    const fs::path folder = device_dir.path() / pin;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file(ec) || !is_image(entry.path())) continue;
      const auto time = entry.last_write_time(ec);
      if (ec) continue;
      // Newest by write time; on equal times the greater path wins, so the choice does not depend
      // on directory order.
      if (!best || time > best_time || (time == best_time && entry.path() > *best)) {
        best = entry.path();
        best_time = time;
      }
    }
  }
  if (!best) return std::nullopt;
  std::ifstream in(*best, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  return b64encode(bytes);
}

}  // namespace

std::optional<std::string> getBiophoto(Host& host, std::string_view pin) {
  auto content = newest_photo(host, "biophoto", pin);
  if (!content) return std::nullopt;
  // Biometric photos are the visible-light face pictures devices enrol from.
  return fmt::format("DATA UPDATE BIOPHOTO PIN={}\tType={}\tSize={}\tContent={}\tFormat=0", formatPIN(pin),
                     bioFaceVL, content->size(), *content);
}

std::optional<std::string> get_personnel_photo(Host& host, std::string_view pin) {
  auto content = newest_photo(host, "userpic", pin);
  if (!content) return std::nullopt;
  return fmt::format("DATA UPDATE USERPIC PIN={}\tSize={}\tContent={}", formatPIN(pin), content->size(), *content);
}

}  // namespace host
