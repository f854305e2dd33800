/*
 * Holds the rules photo files share. split_file_name turns a device-sent name into a plain base
 * and a lower-case image extension, or throws ValueError. The size bound and the folder come from
 * the [files] settings. remove_photo_part_files sweeps four kind folders for part files, using
 * split_file_name to tell earlier-form part files from photos.
 */
#include "host/files/photo_store.h"

#include <fmt/format.h>

#include "host/config/settings.h"
#include "host/files/files.h"

namespace host {

namespace {

constexpr size_t kMaxBaseName = 64;
// These are compared against the lowered extension, so "JPG" passes as "jpg".
constexpr std::string_view kImageExtensions[] = {"jpg", "jpeg", "png", "bmp", "gif"};

bool is_plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::pair<std::string, std::string> split_file_name(std::string_view file_name) {
  // The split is at the last dot, so "a.b.jpg" has base "a.b", which then fails the
  // plain-character test.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) throw ValueError("photo file name without extension");
  std::string_view base = file_name.substr(0, dot);
  std::string ext = lower(file_name.substr(dot + 1));
  // The length is checked on the base only, so the whole name may pass 64 bytes by its extension.
  if (base.empty() || base.size() > kMaxBaseName)
    throw ValueError("photo file name is empty or too long");
  for (char c : base)
    if (!is_plain_name_char(c)) throw ValueError("photo file name is not a plain name");
  for (auto allowed : kImageExtensions)
    if (ext == allowed) return {std::string(base), ext};
  throw ValueError("photo file type not allowed");
}

int64_t max_photo_bytes(const Settings& settings) {
  return settings.get_int_in("files", "max_photo_bytes");
}

PhotoTooLarge::PhotoTooLarge(int64_t max_bytes)
    : ValueError(fmt::format("photo larger than [files] max_photo_bytes ({})", max_bytes)) {}

std::filesystem::path photos_folder(const Settings& settings) {
  return settings.get_text_in("files", "photos");
}

namespace {

// Part files are named ".<photo>.part<n>-<n>"; earlier builds named them
// "<photo>.part<n>-<n>", which no photo name can be either (a photo name
// ends in an image extension).
bool is_photo_part_file_name(std::string_view name) {
  if (is_part_file_name(name)) return true;
  if (!is_earlier_part_file_name(name)) return false;
  try {
    // Takes what comes before the last ".part" as the photo name; for example "cat.jpg.part3-1"
    // checks "cat.jpg", so only names built on a valid photo name count as parts.
    split_file_name(name.substr(0, name.rfind(".part")));
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace

size_t remove_photo_part_files(const Settings& settings) {
  size_t removed = 0;
  // Each kind folder is swept on its own; one that is not a folder adds zero, since
  // remove_part_files checks for that first.
  for (std::string_view kind : {"userpic", "biophoto", "accphoto", "attphoto"})
    removed += remove_part_files(photos_folder(settings) / std::string(kind), is_photo_part_file_name);
  return removed;
}


}  // namespace host
