/*
 * Maps device uploads to StoredFile values rooted at ADDITION_FILE_ROOT, with "upload" as the
 * first folder below it, so write_whole's no-follow walk covers that folder too. Both
 * getUploadFileName forms check every device-given text as one component before building a path.
 * Apart from the part-file sweep, nothing here touches the disk.
 */
#include "host/files/upload_area.h"

#include <filesystem>

#include "host/base/errors.h"
#include "host/config/settings.h"
#include "host/files/files.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// The area is the "upload" folder of ADDITION_FILE_ROOT; the write walks
// it too, so a link in place of it is refused like any other.
StoredFile in_upload_area(const Settings& settings, fs::path below) {
  return {fs::path(text(settings.get("ADDITION_FILE_ROOT"))), fs::path("upload") / below};
}

}  // namespace

fs::path upload_area(const Settings& settings) { return in_upload_area(settings, {}).path(); }

size_t remove_upload_part_files(const Settings& settings, bool earlier_names) {
  if (!earlier_names) return remove_part_files(upload_area(settings));
  // The lambda has no captures, so it converts to the plain function pointer remove_part_files
  // takes.
  return remove_part_files(upload_area(settings), [](std::string_view name) {
    return is_part_file_name(name) || is_earlier_part_file_name(name);
  });
}

StoredFile getUploadFileName(const Settings& settings, std::string_view sn, std::string_view cmd_id,
                             std::string_view file_name) {
  check_file_name(sn);
  check_file_name(cmd_id);
  check_file_name(file_name);
  // For example, sn "A1", cmd_id "7" and file_name "r.txt" give below "upload/A1/7_r.txt".
  return in_upload_area(settings, fs::path(std::string(sn)) / (std::string(cmd_id) + "_" + std::string(file_name)));
}

StoredFile getUploadFileName(const Settings& settings, const std::vector<std::string>& folder,
                             std::string_view name, std::string_view extension) {
  for (auto& piece : folder) check_file_name(piece);
  const std::string file_name = std::string(name) + std::string(extension);
  // name is checked alone as well as joined, because an empty name with extension "log" gives
  // "log", which would pass on its own.
  check_file_name(name);
  check_file_name(file_name);
  fs::path below;
  for (auto& piece : folder) below /= piece;
  return in_upload_area(settings, below / file_name);
}

int64_t max_body_bytes(const Settings& settings) {
  return settings.get_int_in("server", "max_body_bytes");
}

}  // namespace host
