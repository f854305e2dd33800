/*
 * Checks file names that come from devices, and writes, reads and removes files below a store's
 * root without following symbolic links. Each access goes through walk_to_folder, which opens the
 * root as configured and then opens each folder of `below` with openat and O_NOFOLLOW, so every
 * step is relative to a folder already opened. The Folder wrapper closes those descriptors on
 * every exit. write_whole, remove_written and append_to_file build on that walk and sync files and
 * folders so new entries survive a power cut. Files ties the append path to diagnostic logs under
 * a per-process size notice, and the part-file helpers clear what interrupted writes left.
 */
#include "host/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/base/errors.h"
#include "host/base/text.h"
#include "host/net/console.h"

namespace host {

namespace {

// Both slash kinds count as separators wherever a name is checked or cut, whichever platform sent
// it.
constexpr std::string_view kSeparators = "/\\";

}  // namespace

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  return name.find_first_of(kSeparators) == std::string_view::npos && !has_control_chars(name);
}

void check_file_name(std::string_view name) {
  if (!is_safe_file_name(name)) {
    throw FileError("refused file name: '" + printable(name) + "'");
  }
}

std::string safe_file_name(std::string_view name, std::string_view fallback, size_t max_bytes) {
  std::string_view part = name;
  // Only the part after the last separator is kept; for example "C:\pics\cat.jpg" becomes
  // "cat.jpg".
  if (const size_t cut = name.find_last_of(kSeparators); cut != std::string_view::npos) part = name.substr(cut + 1);
  if (part.empty() || part == "." || part == "..") part = fallback;
  std::string safe = replace_control_chars(part, "_");
  if (safe.size() > max_bytes) {
    // A name past the bound keeps what tells its kind: an extension of up
    // to a quarter of the bound.
    size_t dot = safe.rfind('.');
    // The extension is kept only when a dot follows the first byte and the tail from that dot is
    // at most a quarter of the bound; otherwise dot moves to the end and the whole name is cut.
    // With max_bytes 64, ".jpeg" (5 bytes) is kept because 5 <= 16.
    if (dot == 0 || dot == std::string::npos || safe.size() - dot > max_bytes / 4) dot = safe.size();
    const std::string_view whole = safe;
    // The base gets the bytes the extension leaves. For example, a 100-byte name ending ".jpg"
    // with max_bytes 64 keeps a base of 64 - 4 = 60 bytes, cut at a whole UTF-8 character,
    // followed by ".jpg".
    safe = std::string(utf8_prefix(whole.substr(0, dot), max_bytes - (whole.size() - dot))) +
           std::string(whole.substr(dot));
  }
  // This runs last, after any cut, so a non-empty result does not start with a dot and cannot take
  // a part file's form.
  if (!safe.empty() && safe.front() == '.') safe.front() = '_';
  return safe;
}

namespace {

namespace fs = std::filesystem;

// An open folder, closed when it goes.
class Folder {
 public:
  explicit Folder(int fd = -1) : fd_(fd) {}
  Folder(Folder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands this object's old descriptor to the source, which closes it when the source
  // goes.
  Folder& operator=(Folder&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string failure(std::string_view what, const fs::path& at, int err) {
  return std::string(what) + " " + at.string() + ": " + std::strerror(err);
}

// AT_SYMLINK_NOFOLLOW describes the entry itself. This lets a failed O_NOFOLLOW open, which
// reports only an error code, be turned into LinkRefused.
bool is_link(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

[[noreturn]] void refuse_link(const fs::path& at) { throw LinkRefused("refused link in a file store: " + at.string()); }

// A folder's new entry survives a power cut only once the folder is synced.
void sync_folder(int dir, const fs::path& shown) {
  if (::fsync(dir) != 0) throw FileError(failure("cannot sync the folder", shown, errno));
}

// The folder `name` inside `dir`, never through a link; made when missing
// and `create`, else an empty Folder.
Folder open_folder(const Folder& dir, const std::string& name, const fs::path& shown, bool create) {
  // The loop runs two rounds: the first may create the folder and the second opens it. EEXIST from
  // mkdirat means the folder appeared between the open and the mkdir, and the second round opens
  // that one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Folder next(::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) return next;
    const int err = errno;
    // Any error other than a missing entry is checked for a link first, because opening a link
    // with O_NOFOLLOW fails and must surface as LinkRefused.
    if (err != ENOENT) {
      if (is_link(dir.fd(), name)) refuse_link(shown);
      throw FileError(failure("cannot open folder", shown, err));
    }
    if (!create) return Folder();
    // A created folder is synced in its parent at once, so its entry survives a crash before the
    // walk goes on.
    if (::mkdirat(dir.fd(), name.c_str(), 0755) == 0)
      sync_folder(dir.fd(), shown.parent_path());
    else if (errno != EEXIST)
      throw FileError(failure("cannot create folder", shown, errno));
  }
  // Reached only when both rounds failed to open the folder.
  throw FileError("cannot open folder " + shown.string());
}

// The folder that holds `file`, walked from the root; an empty Folder when
// one on the way is missing and not `create`.
Folder walk_to_folder(const StoredFile& file, bool create) {
  std::vector<std::string> pieces;
  // Every component of below, the last one included, is checked before anything is opened, so a
  // refused name creates nothing.
  for (const fs::path& piece : file.below) {
    check_file_name(piece.string());
    pieces.push_back(piece.string());
  }
  if (pieces.empty()) throw FileError("no file name below " + file.root.string());
  // The root is the settings' own folder: taken as configured, links and all.
  Folder dir(::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only the root may be made through make_folders. Without `create`, a missing root gives an
  // empty Folder, which the readers treat as not found.
  if (!dir && errno == ENOENT) {
    if (!create) return Folder();
    make_folders(file.root.string());
    dir = Folder(::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) throw FileError(failure("cannot open folder", file.root, errno));
  fs::path shown = file.root;
  // The loop stops one short of the last piece, which is the file the caller opens inside the
  // returned folder; for example, below "sn/7_a.txt" opens only "sn".
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    shown /= pieces[i];
    dir = open_folder(dir, pieces[i], shown, create);
    if (!dir) return dir;
  }
  return dir;
}

// write may take only part of the bytes. On false, errno still holds the failed write's error for
// the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Creates each missing prefix of path in turn, relative to the current folder when path is
// relative; a prefix that already exists (EEXIST) is skipped unsynced.
void make_folders(const std::string& path) {
  fs::path made;
  for (const fs::path& piece : fs::path(path)) {
    if (piece.empty()) continue;  // a trailing separator
    // The parent of a first relative piece is the current folder, so that new entry is synced
    // there too.
    const fs::path parent = made.empty() ? fs::path(".") : made;
    made /= piece;
    if (::mkdir(made.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      throw FileError(failure("cannot create folder", made, errno));
    }
    const Folder above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above) throw FileError(failure("cannot open folder", parent, errno));
    sync_folder(above.fd(), parent);
  }
}

int open_to_write(const StoredFile& file, bool append, bool create_folders) {
  const Folder dir = walk_to_folder(file, create_folders);
  if (!dir) throw FileError("cannot open " + file.path().string() + ": a folder on the way is missing");
  const std::string name = file.below.filename().string();
  // O_APPEND keeps the bytes and puts each write at the end; otherwise O_TRUNC empties an existing
  // file. O_NOFOLLOW makes a link at the name fail instead of being followed.
  const int fd = ::openat(dir.fd(), name.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd >= 0) return fd;
  const int err = errno;
  if (is_link(dir.fd(), name)) refuse_link(file.path());
  throw FileError(failure("cannot open", file.path(), err));
}

bool append_to_file(const StoredFile& file, std::string_view bytes, std::optional<int64_t> max_size) {
  // The descriptor is wrapped in a Folder only so it is closed on every exit, throws included.
  const Folder closer(open_to_write(file, true, true));
  const fs::path path = file.path();
  if (max_size) {
    struct stat st {};
    if (::fstat(closer.fd(), &st) != 0) throw FileError(failure("cannot read the size of", path, errno));
    // The size is read before writing. For example, st_size 4194300 plus 10 bytes against a
    // maximum of 4194304 gives false, and nothing is written.
    if (st.st_size + static_cast<int64_t>(bytes.size()) > *max_size) return false;
  }
  if (!write_all(closer.fd(), bytes)) throw FileError(failure("cannot write", path, errno));
  return true;
}

WrittenFile write_whole(const StoredFile& file, std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  const Folder dir = walk_to_folder(file, true);
  const std::string name = file.below.filename().string();
  const fs::path target = file.path();
  // Renaming over a link would not follow it; still, a link there is
  // somebody's doing, not a photo to replace.
  if (is_link(dir.fd(), name)) refuse_link(target);
  // The leading dot means a part name never passes check_file_name as a device's file. The thread
  // hash and counter make the name unique per call, and O_EXCL below fails rather than reuse an
  // entry.
  const std::string part = "." + name + ".part" +
                           std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
                           std::to_string(counter++);
  const int fd = ::openat(dir.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError(failure("cannot create", target.parent_path() / part, errno));
  struct stat made {};
  // Each step runs only if the one before it succeeded. fsync puts the bytes on disk before the
  // rename exposes them, and fstat records the identity returned to the caller.
  bool written = write_all(fd, bytes) && ::fsync(fd) == 0 && ::fstat(fd, &made) == 0;
  int err = written ? 0 : errno;
  // A close error is kept only when nothing failed before it, so the message shows the first
  // error.
  if (::close(fd) != 0 && written) written = false, err = errno;
  if (written && ::renameat(dir.fd(), part.c_str(), dir.fd(), name.c_str()) != 0) written = false, err = errno;
  if (!written) {
    ::unlinkat(dir.fd(), part.c_str(), 0);
    throw FileError(failure("cannot store", target, err));
  }
  // The new name is durable only once the folder is.
  if (::fsync(dir.fd()) != 0) throw FileError(failure("cannot sync the folder of", target, errno));
  // Device and inode are the part file's, which the rename made the target; remove_written
  // compares against them.
  return {static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino)};
}

void remove_written(const StoredFile& file, const WrittenFile& written) {
  const Folder dir = walk_to_folder(file, false);
  if (!dir) return;
  const std::string name = file.below.filename().string();
  struct stat there {};
  if (::fstatat(dir.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw FileError(failure("cannot read", file.path(), errno));
  }
  // A different device or inode means the path was written again since; that newer file stays.
  if (static_cast<uint64_t>(there.st_dev) != written.device || static_cast<uint64_t>(there.st_ino) != written.inode)
    return;
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) throw FileError(failure("cannot remove", file.path(), errno));
  sync_folder(dir.fd(), file.path().parent_path());
}

std::optional<std::string> read_whole(const StoredFile& file, int64_t max_bytes) {
  const Folder dir = walk_to_folder(file, false);
  if (!dir) return std::nullopt;
  const std::string name = file.below.filename().string();
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (is_link(dir.fd(), name)) refuse_link(file.path());
    throw FileError(failure("cannot open", file.path(), err));
  }
  const Folder closer(fd);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(failure("cannot read", file.path(), errno));
    }
    // A zero read is end of file; it returns what was gathered, which may be empty.
    if (n == 0) return bytes;
    // The bound is checked before each chunk is appended, so at most max_bytes are held; a file of
    // exactly max_bytes is returned.
    if (static_cast<int64_t>(bytes.size()) + n > max_bytes) throw FileError("too large: " + file.path().string());
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

bool is_part_file_name(std::string_view name) {
  // Strips the leading dot and checks the rest in the earlier form; for example ".a.jpg.part12-3"
  // checks "a.jpg.part12-3".
  return name.size() >= 2 && name.front() == '.' && is_earlier_part_file_name(name.substr(1));
}

bool is_earlier_part_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  const size_t part = name.rfind(".part");
  // rfind splits at the last ".part"; position 0 means there is no name before it.
  if (part == 0 || part == std::string_view::npos) return false;
  const std::string_view tail = name.substr(part + 5);
  const size_t dash = tail.find('-');
  // Both sides of the first dash after ".part" must pass all_digits; a tail "12-3" passes, while
  // "12x-3" does not.
  return dash != std::string_view::npos && all_digits(tail.substr(0, dash)) && all_digits(tail.substr(dash + 1));
}

size_t remove_part_files(const fs::path& folder, bool (*is_part)(std::string_view)) {
  std::error_code ec;
  // A link in place of the folder is not the store's folder.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;
  size_t removed = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // symlink_status keeps links out of the regular files, and the iterator does not enter folder
    // links by default, so nothing outside the folder is removed.
    if (!fs::is_regular_file(it->symlink_status(ignored)) || !is_part(it->path().filename().string())) continue;
    // Failed removals are ignored and are not counted.
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

// Held through shared_ptr, so copies of one Files share the set; the mutex makes each insert one
// step for concurrent callers.
struct Files::Full {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

Files::Files(std::string folder, int64_t max_file_bytes)
    : folder_(std::move(folder)), max_file_bytes_(max_file_bytes), full_(std::make_shared<Full>()) {}

std::string Files::path_of(std::string_view name) const {
  check_file_name(name);
  return (std::filesystem::path(folder_) / std::string(name)).string();
}

void Files::tempFile(std::string_view name, std::string_view text) const {
  const std::string path = path_of(name);
  std::string bounded;
  // Splits on line breaks, cuts each line with cut_line, and rebuilds the text with the same
  // breaks. For example, "a\nb\n" yields "a", "b" and a final empty piece, so the trailing break
  // is kept.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    bounded += cut_line(text.substr(start, end - start));
    if (end == text.size()) break;
    bounded.push_back('\n');
    start = end + 1;
  }
  try {
    // A false return means the whole bounded text would have passed max_file_bytes_; only then
    // does control reach the notice below.
    if (append_to_file({folder_, std::string(name)}, bounded, max_file_bytes_)) return;
  } catch (const LinkRefused& e) {
    skipped_record_line(fmt::format("[*]Diagnostic file {} not written: {}", std::string(name), e.what()));
    return;
  }
  {
    std::lock_guard lock(full_->mutex);
    // insert reports false when the path was already told, so the console line prints once per
    // file for each shared set.
    if (!full_->paths.insert(path).second) return;
  }
  console_line(fmt::format("[*]Diagnostic file {} reached its bound of {} bytes: further lines are not written",
                           std::string(name), max_file_bytes_));
}

void Files::appendFile(std::string_view text, std::string_view sn) const {
  // sn is checked on its own first, so a refused name in the error is the serial number without
  // ".txt".
  check_file_name(sn);
  // One record per line, so a device's file reads as a list of events.
  std::string record(text);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  tempFile(std::string(sn) + ".txt", record);
}

}  // namespace host
