/*
 * Keeps diagnostic text files under one folder and writes whole files. Every name passes
 * check_file_name before it is joined to the folder, so tempFile and appendFile only write one
 * component below folder_. appendFile adds a line break and a ".txt" suffix, then hands off to
 * tempFile, which creates the folder and appends through a raw descriptor. write_whole writes to a
 * part file beside the target and then renames it over the target, so the swap happens in one
 * step.
 */
#include "host/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/errors.h"

namespace host {

bool is_safe_file_name(std::string_view name) {
  // A leading dot also refuses hidden names; for example ".env" and "..x" both return false here.
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void check_file_name(std::string_view name) {
  if (!is_safe_file_name(name)) {
    std::string shown;
    // Control characters are shown as '?' so the error message stays one readable line; for
    // example "a\nb" appears as 'a?b'.
    for (unsigned char c : name) shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    throw FileError("refused file name: '" + shown + "'");
  }
}

void make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw FileError("cannot create folder " + path + ": " + ec.message());
}

void append_to_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked, so the loop advances by n until every byte is out, and
  // retries when a signal interrupts it.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileError("cannot write " + path + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  static std::atomic<uint64_t> counter{0};
  make_folders(path.parent_path().string());
  fs::path part = path;
  // The thread id hash plus a process-wide counter give each call its own part name, so two
  // writers of one target never share a part file; for example photo.jpg gets a part name ending
  // in -0, then -1.
  part += ".part" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
          std::to_string(counter++);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is checked after close so that a failure to flush buffered bytes is caught too;
    // the part file is then removed so it does not linger.
    if (!out) {
      std::error_code ec;
      fs::remove(part, ec);
      throw FileError("cannot write " + part.string());
    }
  }
  std::error_code ec;
  // On POSIX, rename replaces an existing target in one step, so a reader sees either the old
  // bytes or the new ones.
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    throw FileError("cannot store " + path.string());
  }
}

Files::Files(std::string folder) : folder_(std::move(folder)) {}

std::string Files::path_of(std::string_view name) const {
  check_file_name(name);
  return (std::filesystem::path(folder_) / std::string(name)).string();
}

void Files::tempFile(std::string_view name, std::string_view text) const {
  std::string path = path_of(name);
  make_folders(folder_);
  append_to_file(path, text);
}

void Files::appendFile(std::string_view text, std::string_view sn) const {
  check_file_name(sn);
  // One record per line, so a device's file reads as a list of events.
  std::string record(text);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  tempFile(std::string(sn) + ".txt", record);
}

}  // namespace host
