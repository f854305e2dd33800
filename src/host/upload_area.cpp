/*
 * Builds paths for files that devices upload under {ADDITION_FILE_ROOT}/upload, checking every
 * name component with check_file_name and creating folders with make_folders before a path is
 * returned; the folder-list form also resolves links to keep the result inside the area.
 */
#include "host/upload_area.h"

#include <filesystem>

#include "host/errors.h"
#include "host/files.h"
#include "host/settings.h"

namespace host {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultBodyLimit = 8 << 20;

fs::path upload_area(const Settings& settings) {
  return fs::path(text(settings.get("ADDITION_FILE_ROOT"))) / "upload";
}

// Compares path components, not characters: /x/up does not contain /x/upload, and a path equal to
// `outer` lies within it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  for (auto i = inner.begin(); o != outer.end(); ++i, ++o)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

std::string getUploadFileName(const Settings& settings, std::string_view sn, std::string_view cmd_id,
                              std::string_view file_name) {
  check_file_name(sn);
  check_file_name(cmd_id);
  check_file_name(file_name);
  const fs::path folder = upload_area(settings) / std::string(sn);
  make_folders(folder.string());
  return (folder / (std::string(cmd_id) + "_" + std::string(file_name))).string();
}

std::string getUploadFileName(const Settings& settings, const std::vector<std::string>& folder,
                              std::string_view name, std::string_view extension) {
  // Each folder piece is checked before any folder is created.
  for (auto& piece : folder) check_file_name(piece);
  const std::string file_name = std::string(name) + std::string(extension);
  check_file_name(name);
  check_file_name(file_name);
  const fs::path area = upload_area(settings);
  fs::path dir = area;
  for (auto& piece : folder) dir /= piece;
  make_folders(dir.string());
  // A link planted inside the area must not lead a device's file out of it.
  std::error_code ec;
  const fs::path real_area = fs::canonical(area, ec);
  // If the area cannot be resolved, `ec` stays set and the folder is not resolved; either failure
  // throws below.
  const fs::path real_dir = ec ? fs::path() : fs::canonical(dir, ec);
  if (ec) throw FileError("cannot resolve " + dir.string() + ": " + ec.message());
  if (!lies_within(real_dir, real_area)) throw FileError("refused folder outside the upload area: " + dir.string());
  return (dir / file_name).string();
}

// 8 << 20 is 8388608 bytes, passed to get_int_in as its default.
int64_t max_body_bytes(const Settings& settings) {
  return settings.get_int_in("server", "max_body_bytes", kDefaultBodyLimit);
}

}  // namespace host
