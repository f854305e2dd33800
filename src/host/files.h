#pragma once
// Diagnostic files: texts that the handlers add to named files under one
// folder. Every name is checked to be one plain file-name component, since
// parts of it (serial numbers, PINs) come from devices.
#include <filesystem>
#include <string>
#include <string_view>

namespace host {

// True when `name` is a single safe file-name component: not empty, no "/"
// or "\", not "." or "..", no leading ".", no NUL or other control character.
bool is_safe_file_name(std::string_view name);
// Throws FileError naming the refused name otherwise.
void check_file_name(std::string_view name);

class Files {
 public:
  // `folder` is created on first write.
  explicit Files(std::string folder);

  const std::string& folder() const { return folder_; }

  // Adds `text` (no line break added) to the diagnostic file `name`.
  void tempFile(std::string_view name, std::string_view text) const;
  // Adds `text` to the per-device file of serial number `sn`.
  void appendFile(std::string_view text, std::string_view sn) const;
  // Path of the diagnostic file `name` (checked).
  std::string path_of(std::string_view name) const;

 private:
  std::string folder_;
};

// Appends bytes to a file in one write, creating it when missing.
void append_to_file(const std::string& path, std::string_view bytes);
// Creates the folder and its missing parents; throws FileError.
void make_folders(const std::string& path);
// Writes the bytes beside `path` and renames them over it, so a reader never
// sees half a file; the folder is created when missing. FileError when the
// write or the rename fails (the partial file is removed then).
void write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace host
