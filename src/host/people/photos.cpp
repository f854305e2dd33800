/*
 * Turns a device record that carries a Base64 photo into a file under the photo folder. savePhoto
 * and saveAdPhoto both go through photo_file, which formats the PIN, checks the device serial and
 * the PIN as single path pieces, splits the file name, and decodes the content under the
 * configured byte limit. Only after all of that does write_whole run, so a record that fails any
 * check leaves no file. saveAccPhoto runs the same checks itself, with no PIN piece.
 */
#include "host/people/photos.h"

#include <filesystem>

#include "host/base/codec.h"
#include "host/base/errors.h"
#include "host/files/files.h"
#include "host/files/photo_store.h"
#include "host/host.h"
#include "host/people/personnel.h"

namespace host {

namespace {

namespace fs = std::filesystem;

struct PhotoFile {
  StoredFile file;
  std::string bytes;
  std::string pin;
};

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Canonical Base64 only: groups of four, "=" padding at the very end.
std::string strict_b64decode(std::string_view text, int64_t max_bytes) {
  if (text.empty()) throw ValueError("empty photo content");
  if (text.size() % 4 != 0) throw ValueError("photo content is not Base64");
  // Each group of four characters decodes to at most three bytes, and padding can drop two of
  // them, so this bound allows two bytes of slack. With a limit of 4, "QUJDRA==" (8 characters, 6
  // ≤ 4+2) passes here and decodes to 4 bytes.
  if (static_cast<int64_t>(text.size() / 4 * 3) > max_bytes + 2) throw PhotoTooLarge(max_bytes);
  size_t data_end = text.size();
  while (data_end > 0 && text.size() - data_end < 2 && text[data_end - 1] == '=') --data_end;
  for (size_t i = 0; i < data_end; ++i)
    if (!is_b64_char(text[i])) throw ValueError("photo content is not Base64");
  std::string bytes = b64decode(text);
  // The exact limit, checked on the decoded size.
  if (static_cast<int64_t>(bytes.size()) > max_bytes) throw PhotoTooLarge(max_bytes);
  return bytes;
}

// The reference points into flds and is valid only as long as flds is. A missing key throws
// KeyError with that key's name.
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
  // Formatted before it becomes a path piece, so " 123 " is stored under "123".
  out.pin = formatPIN(item(flds, "PIN"));
  // Device-sent pieces of the path: each must be one plain component.
  path_piece(device.sn);
  path_piece(out.pin);
  auto [base, ext] = split_file_name(file_name);
  // Decoding runs only after the name checks, so a badly named record is refused before its
  // content is decoded.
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
  // "FileName" wins when both are present. With neither, the KeyError names "filename".
  if (!file_name) file_name = &item(flds, "filename");
  PhotoFile photo = photo_file(host, device, flds, "biophoto", *file_name);
  std::optional<std::string> stored;
  try {
    stored = read_whole(photo.file, max_photo_bytes(host.settings));
  } catch (const FileError&) {
    // Larger than any photo this store writes, or unreadable: replaced.
  }
  // Equal only when the read succeeded and the bytes match. A repeated photo then causes no write
  // and no result text.
  if (stored == photo.bytes) return std::nullopt;
  write_whole(photo.file, photo.bytes);
  return "BioPhoto_" + photo.pin;
}

// The lower-case item names are tried first here. There is no PIN folder, so a later file with the
// same name from the same device overwrites the earlier one.
std::optional<std::string> saveAccPhoto(Host& host, const Terminal& device, const TextDict& flds) {
  const std::string* file_name = flds.find("filename");
  if (!file_name) file_name = &item(flds, "FileName");
  const std::string* content = flds.find("content");
  if (!content) content = &item(flds, "Content");
  path_piece(device.sn);
  auto [base, ext] = split_file_name(*file_name);
  const std::string bytes = strict_b64decode(*content, max_photo_bytes(host.settings));
  const std::string name = base + "." + ext;
  // The name is rebuilt with the lower-cased extension: "Snap_1.JPG" is stored and answered as
  // "Snap_1.jpg".
  write_whole({photos_folder(host.settings), fs::path("accphoto") / device.sn / name}, bytes);
  return "AccPhoto_" + name;
}

}  // namespace host
