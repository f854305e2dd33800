#pragma once
// The photo store's folder and the rules every photo kind in it shares.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "host/base/errors.h"

namespace host {

class Settings;

// The rules every photo kind of the store shares: a device-sent file name
// as its checked base name and lower-case extension (ValueError when it
// breaks them), the largest photo, and the store's folder.
std::pair<std::string, std::string> split_file_name(std::string_view file_name);
int64_t max_photo_bytes(const Settings& settings);
std::filesystem::path photos_folder(const Settings& settings);

// A photo past [files] max_photo_bytes: refused for its content, and named
// on the console whatever DEBUG says, as a template past its bound is.
class PhotoTooLarge : public ValueError {
 public:
  explicit PhotoTooLarge(int64_t max_bytes);
};

// Removes the part files a crash left in the photo store's folders
// (userpic, biophoto, accphoto, attphoto); returns how many.
size_t remove_photo_part_files(const Settings& settings);

}  // namespace host
