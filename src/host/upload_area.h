#pragma once
// Where files that devices upload after a command are kept: below the
// additional-files folder (ADDITION_FILE_ROOT), one folder per device.
#include <string>
#include <string_view>

namespace host {

class Settings;

// The path of the file a device uploaded for one command:
//   {ADDITION_FILE_ROOT}/upload/{sn}/{cmd_id}_{file_name}
// Each of the three texts must be one safe file-name component (FileError
// otherwise), so no text from a device leads out of the device's folder.
// The device's folder is created when missing (FileError when it cannot be).
std::string getUploadFileName(const Settings& settings, std::string_view sn, std::string_view cmd_id,
                              std::string_view file_name);

}  // namespace host
