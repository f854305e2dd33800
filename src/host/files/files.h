#pragma once
// host/files: the files kept under the settings' folders (diagnostic files,
// the upload area, the photo store's folder); includes host/base, host/net
// and host/config.
//
// Diagnostic files: texts that the handlers add to named files under one
// folder; and the file stores' writes below their folders. Every name is
// checked to be one plain file-name component, since parts of it (serial
// numbers, PINs, file names) come from devices.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/errors.h"

namespace host {

// True when `name` is a single safe file-name component: not empty, no "/"
// or "\", not "." or "..", no leading ".", no NUL or other control character.
bool is_safe_file_name(std::string_view name);
// Throws FileError naming the refused name otherwise.
void check_file_name(std::string_view name);
// A name the guard takes, made from one a device gives (which may be a path
// of its own): its last path part, each control character replaced by "_",
// `fallback` when nothing is left ("", "." or ".."), cut to `max_bytes`
// (whole UTF-8 characters) keeping a short extension, a leading "."
// replaced by "_".
std::string safe_file_name(std::string_view name, std::string_view fallback, size_t max_bytes);

// Bytes a diagnostic file grows to when its Files is given no bound (the
// server gives [files] max_log_file_bytes).
inline constexpr int64_t kDefaultMaxLogFileBytes = 4 << 20;

class Files {
 public:
  // `folder` is created on first write. A file stops growing at
  // `max_file_bytes`.
  explicit Files(std::string folder, int64_t max_file_bytes = kDefaultMaxLogFileBytes);

  const std::string& folder() const { return folder_; }

  // Adds `text` (no line break added) to the diagnostic file `name`. Devices
  // control what goes there, so each of its lines is cut to its first 1 KB
  // (cut_line), and a text that would take the file past the size bound is
  // not written: the first such text of a file in this process prints one
  // console line. The file is walked to as the file stores' files are: a
  // link in its place is not followed; the text is dropped then, with a
  // console line, since a diagnostic line is no reason to fail a request.
  void tempFile(std::string_view name, std::string_view text) const;
  // Adds `text` to the per-device file of serial number `sn`.
  void appendFile(std::string_view text, std::string_view sn) const;
  // Path of the diagnostic file `name` (checked).
  std::string path_of(std::string_view name) const;

 private:
  struct Full;
  std::string folder_;
  int64_t max_file_bytes_;
  // The files found at their bound, each told on the console once.
  std::shared_ptr<Full> full_;
};

// A file of one of the file stores (photos, uploaded files): the store's
// folder as the settings name it, and the path below it, whose components
// come from devices and are each checked with the file-name guard.
struct StoredFile {
  std::filesystem::path root;
  std::filesystem::path below;
  std::filesystem::path path() const { return root / below; }
};

// A symbolic link met below a store's folder (on the way or at the target):
// the record is refused, nothing is written through it.
class LinkRefused : public ValueError {
 public:
  using ValueError::ValueError;
};

// Which file a write made: a later write of the same path makes another.
struct WrittenFile {
  uint64_t device = 0, inode = 0;
};

// Writes the bytes as `file`. The folders below the root are walked one by
// one without following links, each missing one created only once the walk
// reaches it, so nothing is created on a refused path. The bytes go to a
// part file beside the target, are synced, and renamed over the target;
// then the folder is synced, so an answered write survives a power cut.
// LinkRefused for a link; FileError for a refused name or a failed step
// (the part file is removed then).
WrittenFile write_whole(const StoredFile& file, std::string_view bytes);
// Removes `file` while it is still the one `written` names, walked to as
// write_whole does: for a file whose record was not kept. Another write of
// the path since then stays. FileError when the removal fails.
void remove_written(const StoredFile& file, const WrittenFile& written);
// The bytes of a stored file, walked to as write_whole does (LinkRefused,
// FileError); none when it or a folder on the way is missing. Nothing is
// created. FileError when it holds more than `max_bytes`.
std::optional<std::string> read_whole(const StoredFile& file, int64_t max_bytes);

// Opens `file` for writing, walked to as write_whole does (LinkRefused for a
// link on the way or in place of the file, FileError otherwise): created when
// missing; with `append` its bytes are kept and added to, else it is emptied.
// Missing folders below the root are made only with `create_folders`
// (FileError otherwise). The caller closes the descriptor.
int open_to_write(const StoredFile& file, bool append, bool create_folders);

// Whether `name` is the name write_whole gives a part file:
// "." + target name + ".part" + digits + "-" + digits.
bool is_part_file_name(std::string_view name);
// Whether `name` is a part file name as earlier builds gave them: the same
// without the leading dot.
bool is_earlier_part_file_name(std::string_view name);
// Removes, below `folder` and without following links, the part files a
// crash left: regular files whose name `is_part` accepts. Returns how many.
size_t remove_part_files(const std::filesystem::path& folder,
                         bool (*is_part)(std::string_view) = is_part_file_name);

// Appends bytes to `file` in one write, creating it (and its folders) when
// missing, walked to as open_to_write does. With `max_size`, nothing is
// written when the file would grow past it; false then.
bool append_to_file(const StoredFile& file, std::string_view bytes, std::optional<int64_t> max_size = {});
// Creates the folder and its missing parents, each made one synced in its
// parent; throws FileError.
void make_folders(const std::string& path);

}  // namespace host
