#pragma once
// The host's store of attendance photos, kept beside the user and
// biometric photos (photos.h) under the photo folder of the settings:
//   <photos>/attphoto/<device sn>/<YYYYMM of the capture>/<name>.<extension>
//
// The body is the photo's bytes, optionally preceded by a header of
// "name=value" lines ending with a "CMD=uploadphoto" or "CMD=realupload"
// line and its terminator (NUL, LF or CR LF). The header's "PIN" item names
// the photo: the capture time (YYYYMMDDhhmmss), "-", the person's PIN and
// the extension, under the photo store's file-name rules. A photo without
// a name is named by its arrival time and its content.
#include "host/base/datetime.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace host {

class Host;

// Stores the photo of the request's body, bytes unchanged, and returns its
// capture time: the one its name carries, else the arrival time.
// A photo the store refuses (a name that breaks the rules, an empty photo,
// one above [files] max_photo_bytes, a header without its terminator)
// throws ValueError, and nothing is written. A failure to write throws
// FileError.
DateTime saveAttPhoto(Host& host, const Request& request, const Terminal& device);

}  // namespace host
