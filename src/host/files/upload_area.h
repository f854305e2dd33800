#pragma once
// Where files that devices upload are kept: below the additional-files
// folder (ADDITION_FILE_ROOT), in its "upload" area, one folder per device.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/files.h"

namespace host {

class Settings;

// The folder of the upload area.
std::filesystem::path upload_area(const Settings& settings);

// Removes the part files a stopped write left in the upload area (see
// remove_part_files); returns how many. With `earlier_names`, also those
// named as earlier builds named them ("<name>.part<n>-<n>"), a form a
// device's own file name can take too ("report.part1-2" for command 7 is
// kept as "7_report.part1-2").
size_t remove_upload_part_files(const Settings& settings, bool earlier_names);

// The file a device uploaded for one command:
//   {ADDITION_FILE_ROOT}/upload/{sn}/{cmd_id}_{file_name}
// Each of the three texts must be one safe file-name component (FileError
// otherwise), so no text from a device leads out of the device's folder.
// Nothing is created here: write_whole walks to it, refusing links.
StoredFile getUploadFileName(const Settings& settings, std::string_view sn, std::string_view cmd_id,
                             std::string_view file_name);

// A file in a folder of the upload area:
//   {ADDITION_FILE_ROOT}/upload/{folder[0]}/.../{name}{extension}
// Every folder piece, the name and the name with its extension must be one
// safe file-name component (FileError otherwise). Nothing is created here.
StoredFile getUploadFileName(const Settings& settings, const std::vector<std::string>& folder,
                             std::string_view name, std::string_view extension);

// The largest body the server takes ([server] max_body_bytes): no file a
// device uploads is kept beyond it.
int64_t max_body_bytes(const Settings& settings);

}  // namespace host
