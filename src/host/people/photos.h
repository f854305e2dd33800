#pragma once
// The host's photo store: user photos and biometric photos that devices
// upload as Base64 text inside a record, kept as image files under the
// photo folder of the settings ([files] photos).
//
// A stored file's path is made only of checked pieces:
//   <photos>/<kind>/<device sn>/<formatted PIN>/<base name>.<extension>
// kind "userpic" or "biophoto"; base name and extension from the record's
// file name, the base name plain (letters, digits, "-", "_", at most 64),
// the extension one of jpg, jpeg, png, bmp, gif (any letter case, stored in
// lower case). The content must be canonical Base64 of at most [files]
// max_photo_bytes bytes (default 2 MiB), and not empty. A record that breaks a rule throws
// (ValueError, or KeyError for a missing item; LinkRefused for a symbolic
// link below the photo folder); nothing is written then.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/files/photo_store.h"
#include "host/store/models.h"

namespace host {

class Host;

// Stores the user photo of a record with the items "PIN", "FileName" and
// "Content". Answers "UserPic_" and the formatted PIN.
std::optional<std::string> savePhoto(Host& host, const Terminal& device, const TextDict& flds);

// Stores the biometric photo of the employee `emp` from a record with the
// items "PIN", "FileName" (or "filename") and "Content", replacing the one
// stored. Answers "BioPhoto_" and the formatted PIN when a file was
// written; none when there is no employee and when the stored file already
// holds these bytes. It takes no new-record flag: that flag governs
// creating people, not replacing what a known person's device sends.
std::optional<std::string> saveAdPhoto(Host& host, const Terminal& device, const TextDict& flds,
                                       const Employee* emp);

// Stores the photo a panel took at an access event, from a record with the
// items "filename" (or "FileName") and "content" (or "Content"), under
// <photos>/accphoto/<device sn>/<base name>.<extension>, with the checks
// above. Answers "AccPhoto_" and the file name.
std::optional<std::string> saveAccPhoto(Host& host, const Terminal& device, const TextDict& flds);

}  // namespace host
