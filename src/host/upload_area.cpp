#include "host/upload_area.h"

#include <filesystem>

#include "host/files.h"
#include "host/settings.h"

namespace host {

std::string getUploadFileName(const Settings& settings, std::string_view sn, std::string_view cmd_id,
                              std::string_view file_name) {
  check_file_name(sn);
  check_file_name(cmd_id);
  check_file_name(file_name);
  const std::filesystem::path folder =
      std::filesystem::path(text(settings.get("ADDITION_FILE_ROOT"))) / "upload" / std::string(sn);
  make_folders(folder.string());
  return (folder / (std::string(cmd_id) + "_" + std::string(file_name))).string();
}

}  // namespace host
