#pragma once
// Reading back the files a test made the server write.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace support {

// The whole file, bytes unchanged ("" when it cannot be read).
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below `p` (none when `p` does not exist).
inline std::vector<std::filesystem::path> regular_files(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(p)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(p))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// The names of the entries of `folder` (not below it).
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace support
