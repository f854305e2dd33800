/*
 * Stores device-uploaded photos under the configured photo folder and holds the naming and size
 * rules they follow. split_file_name checks record file names. max_photo_bytes and photos_folder
 * read [files], defaulting to 2 MiB and "./data/photos". remove_photo_part_files sweeps leftover
 * part files out of four kind folders. The save functions build on photo_file, which runs every
 * check (PIN, serial, file name, Base64 content and size) before write_whole, so a refused record
 * writes nothing.
 */
#include "host/photos.h"

#include <filesystem>

#include "host/codec.h"
#include "host/errors.h"
#include "host/files.h"
#include "host/host.h"
#include "host/personnel.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// 2097152 bytes.
constexpr int64_t kDefaultMaxPhotoBytes = 2 * 1024 * 1024;
constexpr size_t kMaxBaseName = 64;
// Compared after lower-casing, so "PNG" passes and is stored as "png".
constexpr std::string_view kImageExtensions[] = {"jpg", "jpeg", "png", "bmp", "gif"};

struct PhotoFile {
  StoredFile file;
  std::string bytes;
  std::string pin;
};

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
  // The last dot splits: "a.b.jpg" gives the base "a.b", which then fails the plain-name check
  // because "." is not allowed.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) throw ValueError("photo file name without extension");
  std::string_view base = file_name.substr(0, dot);
  std::string ext = lower(file_name.substr(dot + 1));
  // The base must be 1 to 64 characters: ".jpg" has an empty base and throws.
  if (base.empty() || base.size() > kMaxBaseName)
    throw ValueError("photo file name is empty or too long");
  for (char c : base)
    if (!is_plain_name_char(c)) throw ValueError("photo file name is not a plain name");
  for (auto allowed : kImageExtensions)
    if (ext == allowed) return {std::string(base), ext};
  throw ValueError("photo file type not allowed");
}

int64_t max_photo_bytes(const Settings& settings) {
  return settings.get_int_in("files", "max_photo_bytes", kDefaultMaxPhotoBytes);
}

std::filesystem::path photos_folder(const Settings& settings) {
  // A relative default, resolved against the process's working directory.
  return settings.get_text_in("files", "photos", "./data/photos");
}

namespace {

// Part files are named ".<photo>.part<n>-<n>"; earlier builds named them
// "<photo>.part<n>-<n>", which no photo name can be either (a photo name
// ends in an image extension).
bool is_photo_part_file_name(std::string_view name) {
  if (is_part_file_name(name)) return true;
  const size_t part = name.rfind(".part");
  // The older form is tested by prepending a dot. For "x.jpg.part1-2", ".x.jpg.part1-2" is
  // checked, and then "x.jpg" must pass split_file_name.
  if (part == std::string_view::npos || !is_part_file_name("." + std::string(name))) return false;
  try {
    split_file_name(name.substr(0, part));
    return true;
  } catch (const ValueError&) {
    // "notes.txt.part1-2" ends here, since "txt" is not an image type, so such a file is kept.
    return false;
  }
}

}  // namespace

size_t remove_photo_part_files(const Settings& settings) {
  size_t removed = 0;
  for (std::string_view kind : {"userpic", "biophoto", "accphoto", "attphoto"})
    removed += remove_part_files(photos_folder(settings) / std::string(kind), is_photo_part_file_name);
  return removed;
}

namespace {

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Canonical Base64 only: groups of four, "=" padding at the very end.
std::string strict_b64decode(std::string_view text, int64_t max_bytes) {
  // lineToDict splits only at tabs, so the last item of a CRLF line keeps its CR. Only one CR is
  // dropped.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) throw ValueError("empty photo content");
  if (text.size() % 4 != 0) throw ValueError("photo content is not Base64");
  // Up to two bytes of slack for padding: with a limit of 4, 8 characters (6 bytes before padding)
  // still pass.
  if (static_cast<int64_t>(text.size() / 4 * 3) > max_bytes + 2) throw ValueError("photo too large");
  size_t data_end = text.size();
  while (data_end > 0 && text.size() - data_end < 2 && text[data_end - 1] == '=') --data_end;
  for (size_t i = 0; i < data_end; ++i)
    if (!is_b64_char(text[i])) throw ValueError("photo content is not Base64");
  std::string bytes = b64decode(text);
  // The exact limit, checked on the decoded size.
  if (static_cast<int64_t>(bytes.size()) > max_bytes) throw ValueError("photo too large");
  return bytes;
}

const std::string& item(const TextDict& flds, std::string_view key) {
  if (auto* v = flds.find(key)) return *v;
  throw KeyError(std::string(key));
}

// A refused piece is the record's fault, not the server's.
void path_piece(std::string_view name) {
  if (!is_safe_file_name(name)) throw ValueError("photo path piece refused");
}

PhotoFile photo_file(Host& host, const Terminal& device, const TextDict& flds, std::string_view kind,
                     std::string_view file_name) {
  PhotoFile out;
  // The formatted PIN both names the folder and ends the result text.
  out.pin = formatPIN(item(flds, "PIN"));
  // Device-sent pieces of the path: each must be one plain component.
  path_piece(device.sn);
  path_piece(out.pin);
  auto [base, ext] = split_file_name(file_name);
  // Decoded only after the path pieces and the name have passed.
  out.bytes = strict_b64decode(item(flds, "Content"), max_photo_bytes(host.settings));
  out.file = {photos_folder(host.settings), fs::path(std::string(kind)) / device.sn / out.pin / (base + "." + ext)};
  return out;
}

}  // namespace

std::optional<std::string> savePhoto(Host& host, const Terminal& device, const TextDict& flds) {
  PhotoFile photo = photo_file(host, device, flds, "userpic", item(flds, "FileName"));
  write_whole(photo.file, photo.bytes);
  return "UserPic_" + photo.pin;
}

std::optional<std::string> saveAdPhoto(Host& host, const Terminal& device, const TextDict& flds,
                                       const Employee* emp) {
  // Without an employee, the record is neither checked nor written.
  if (!emp) return std::nullopt;
  const std::string* file_name = flds.find("FileName");
  if (!file_name) file_name = &item(flds, "filename");
  PhotoFile photo = photo_file(host, device, flds, "biophoto", *file_name);
  std::optional<std::string> stored;
  try {
    stored = read_whole(photo.file, max_photo_bytes(host.settings));
  } catch (const FileError&) {
    // Larger than any photo this store writes, or unreadable: replaced.
  }
  // Equal only when the stored file was read and matches, so an unreadable file is rewritten.
  if (stored == photo.bytes) return std::nullopt;
  write_whole(photo.file, photo.bytes);
  return "BioPhoto_" + photo.pin;
}

std::optional<std::string> saveAccPhoto(Host& host, const Terminal& device, const TextDict& flds) {
  // Lower-case item names are tried first here, the reverse of saveAdPhoto.
  const std::string* file_name = flds.find("filename");
  if (!file_name) file_name = &item(flds, "FileName");
  const std::string* content = flds.find("content");
  if (!content) content = &item(flds, "Content");
  path_piece(device.sn);
  auto [base, ext] = split_file_name(*file_name);
  const std::string bytes = strict_b64decode(*content, max_photo_bytes(host.settings));
  const std::string name = base + "." + ext;
  write_whole({photos_folder(host.settings), fs::path("accphoto") / device.sn / name}, bytes);
  return "AccPhoto_" + name;
}

}  // namespace host
