#pragma once
// The upload endpoint: the option block devices load, their per-user and
// card queries, and every record kind they upload.
#include <optional>
#include <string>

#include "gate/module.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace upload {

using host::Request;
using host::Response;
using host::Terminal;

// The handler at {URL_PREFIX}/cdata.
Response cdata(const gate::Module& m, Request& request);

// The company whose communication settings apply to the device: its own in
// the multi-company edition, none otherwise.
std::optional<int64_t> comm_company(const gate::Module& m, const Terminal& device);

// The upload kind of a POST, from its query parameters alone.
std::string CheckTable(const Request& request);

// Progress of a multi-packet upload, kept in the cache; never fails.
void pack_cmd_handler(const gate::Module& m, const Request& request, const Terminal& device);

// The GET side. Returns true when the answer must be sent at once, without
// caching the device (verification and card queries).
bool get_answer(const gate::Module& m, const Request& request, Terminal& device, std::string& answer);
// The option block of an attendance terminal.
std::string attendance_options(const gate::Module& m, const Terminal& device, const host::Map& attr);
// The option block of an access-control push panel (product types 5 and 25).
std::string access_panel_options(const gate::Module& m, const Terminal& device, const host::Map& attr);

// What a POST branch leaves for the frame.
struct Upload {
  std::string answer;
  int64_t count = 0;       // records taken up, for the state rule
  bool finished = false;   // the branch answered and cached the device itself
  // An attendance upload's lines that are not stored if the request's commit
  // fails: those that failed already and those the commit holds.
  int64_t at_risk = 0;
};

// The console line of an upload that a failure of the server (the database,
// a file store) ended, whatever the debug level: the device hears only the
// failure answer, and the operator must see why.
void say_upload_failed(const Request& request, std::string_view sn, std::string_view reason);

// Punches the server failed to store: the answer becomes the failure answer
// with their count, so the device keeps its stamp and sends them again, and
// the console says why in one line. With none of them lost (a resend of
// punches stored before) the answer the upload gave stands.
void punches_not_stored(const Request& request, std::string_view sn, int64_t lines, std::string_view why,
                        std::string& answer);
// Commits what an attendance upload wrote before it is answered: a commit
// that fails is answered as its lines not stored.
void commit_punches(const gate::Module& m, const Request& request, std::string_view sn, Upload& up);

// Attendance-log upload ("ATTLOG").
Upload attlog(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
              bool new_record);
// User and template upload ("OPERLOG").
Upload operlog(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
               bool new_record);
// Device error reports ("ERRORLOG" / "errorlog").
Upload errorlog(const gate::Module& m, const Request& request, const Terminal& device, const std::string& body);
// Work codes and their names ("WORKCODE").
Upload workcode(const gate::Module& m, const Terminal& device, const std::string& body);
// An attendance photo ("ATTPHOTO"); the body stays bytes.
Upload attphoto(const gate::Module& m, const Request& request, Terminal& device);
// The device's notice of its own information ("deviceinfo"): nothing stored.
Upload deviceinfo_notice(const gate::Module& m, const std::string& body);
// The device's option list ("options"), comma-separated, into the device.
Upload options_upload(const gate::Module& m, Terminal& device, const std::string& body);
// GPS fixes ("LOCATION_INFO"), stored when the device model keeps a position.
Upload location_info(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
                     const host::ModelMeta& device_model = Terminal::meta());
// A fingerprint image (an FPImage parameter with a table no branch takes).
Upload fpimage(const gate::Module& m, const Request& request, const Terminal& device);

// The photo handler at {URL_PREFIX}/fdata.
Response postPhoto(const gate::Module& m, Request& request);
// Moves the device's photo stamp forward to the capture time of the photo
// saveAttPhoto stored; it never moves back. ValueError for a stamp that is
// no integer text.
void move_photo_stamp(Terminal& device, const host::DateTime& capture_time);

}  // namespace upload
