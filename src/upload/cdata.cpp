// The upload endpoint: gate, then the GET answers or the upload of one
// record kind, the device state after large uploads, and the answer.
#include <fmt/format.h>

#include "access/access.h"
#include "attendance/attendance.h"
#include "gate/gate.h"
#include "host/base/text.h"
#include "host/devices/devices.h"
#include "host/devices/server_options.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/db.h"
#include "upload/upload.h"

namespace upload {

using host::Value;

namespace {

Response finish(Response& response, const std::string& answer) {
  return std::move(gate::responseStr(response, answer));
}

// Whether an upload may create records for people the server does not know.
bool new_record_flag(const gate::Module& m, const Terminal& device) {
  Value allowed = host::get_comm_setting(m.host, "enable_employee_upload", Value(0), comm_company(m, device));
  bool new_record = host::truth(allowed);
  if (host::truth(host::get_comm_setting(m.host, "enable_registration", Value(), device.company_id)) &&
      !device.is_registration)
    new_record = false;
  return new_record;
}

void print_upload(const gate::Module& m, const Terminal& device, const std::string& kind, const std::string& text) {
  auto debug = m.host.settings.debug();
  if (debug && kind != "ATTPHOTO" && text.find("USERPIC") == std::string::npos &&
      text.find("BIOPHOTO") == std::string::npos) {
    host::console_line(fmt::format("rawdata from device {} {}: {}", device.sn, kind, host::mask_secrets(text)));
  }
  if (debug > 1) host::console_line("rawData== " + host::mask_secrets(text));
}

Upload dispatch(const gate::Module& m, const Request& request, Terminal& device, const std::string& kind,
                const std::string& text, bool new_record) {
  if (kind == "ATTLOG") return attlog(m, request, device, text, new_record);
  if (kind == "OPERLOG") return operlog(m, request, device, text, new_record);
  if (kind == "tabledata") return Upload{access_control::saveAccTableData(m, request, device)};
  if (kind == "ERRORLOG" || kind == "errorlog") return errorlog(m, request, device, text);
  if (kind == "WORKCODE") return workcode(m, device, text);
  if (kind == "ATTPHOTO") return attphoto(m, request, device);
  if (kind == "deviceinfo") return deviceinfo_notice(m, text);
  if (kind == "options") return options_upload(m, device, text);
  if (kind == "rtstate" || kind == "rtstatefortcp" || kind == "rtlog") return Upload{"OK"};
  if (kind == "testsignal") return Upload{"OK"};
  if (kind == "LOCATION_INFO") return location_info(m, request, device, text);
  if (request.has("FPImage")) return fpimage(m, request, device);
  // Kinds without a branch of their own are acknowledged.
  return Upload{"OK"};
}

// True when the answer goes out at once: the device is not cached by the
// frame (verification requests; a branch that cached it itself).
bool post(const gate::Module& m, Request& request, Terminal& device, Upload& up) {
  std::string kind = CheckTable(request);
  std::string text = kind == "ATTPHOTO" ? request.body : host::device_text(device, request.body);
  print_upload(m, device, kind, text);
  bool new_record = new_record_flag(m, device);

  if (request.get("type") == "PostVerifyData") {
    up.answer = host::processBackgroundServer(request, device);
    return true;
  }
  if (request.get("AuthType") == "device") {
    up.answer = host::processAuthServer(request, device);
    return true;
  }
  up = dispatch(m, request, device, kind, text, new_record);
  if (up.finished) return true;
  // Large uploads mark the device as busy uploading until the cache forgets it.
  if (device.state != host::TERMINAL_DISABLE && (kind == "OPERLOG" || kind == "ATTLOG") && up.count > 5)
    device.state = host::TERMINAL_UPLOAD;
  return false;
}

// The kind of an upload a branch stores; empty for any other request (a
// GET, an action, the host's two queries).
std::string upload_kind(const Request& request) {
  if (request.method != "POST" || request.has("action") || request.get("type") == "PostVerifyData" ||
      request.get("AuthType") == "device")
    return "";
  return CheckTable(request);
}

}  // namespace

void say_upload_failed(const Request& request, std::string_view sn, std::string_view reason) {
  host::console_line(fmt::format("cdata upload of {} from {} failed: {}", host::strip_control_chars(request.get("table")),
                                 host::strip_control_chars(sn), reason));
}

std::optional<int64_t> comm_company(const gate::Module& m, const Terminal& device) {
  return m.cloud_version ? device.company_id : std::nullopt;
}

Response cdata(const gate::Module& m, Request& request) {
  Upload up;
  Response response = host::head_response();
  std::string& answer = up.answer;
  // Until the upload's branch has counted its lines, all of a punch upload's are at risk.
  up.at_risk = -1;
  auto debug = m.host.settings.debug();
  try {
    gate::Refusal refusal = gate::Refusal::unknown;
    auto device = gate::checkDevice(m, request, response, &refusal);
    if (!device) {
      // A waiting device hears its refusal, as its polls do, and keeps the
      // upload until an operator approves it; so does a new device the
      // server has not registered yet for its own reasons.
      if (request.method != "POST" || refusal == gate::Refusal::waiting || refusal == gate::Refusal::held_back)
        return response;
      // Nothing of an unknown or disabled device is ever served: it must not
      // resend its upload forever.
      Response ok = host::head_response();
      return finish(ok, "OK\n");
    }
    if (debug > 1) host::console_line(m.host.url_prefix() + "/cdata request is coming " + device->sn);

    if (request.has("action")) {
      answer = "OK\n";
    } else if (request.method == "GET") {
      if (get_answer(m, request, *device, answer)) return finish(response, answer);
    } else if (request.method == "POST") {
      if (post(m, request, *device, up)) return finish(response, answer);
    }
    gate::checkAndSave(m, std::move(*device));
    // Answered as stored only once committed: a commit that fails (a full
    // disk) is answered below as any failure of the request is.
    m.host.conn().writes_done();
  } catch (const std::exception& e) {
    // The failure answer tells the device: nothing of the request is
    // cached, and its commit failing is no server error of the request.
    host::answered_as_failure();
    const std::string kind = upload_kind(request);
    if (kind == "ATTLOG") {
      const int64_t lines = up.at_risk >= 0 ? up.at_risk : attendance::punch_lines(request.body);
      punches_not_stored(request, request.get("SN"), lines, host::mask_secrets(e.what()), answer);
    } else {
      // The device hears only the failure answer: the operator sees why,
      // whatever DEBUG says.
      host::console_line(host::cut_line(host::mask_secrets(std::string("cdata request error= ") + e.what())));
      // A failure answer the upload gave already stands (the device's own
      // protocol answer); a failure after a stored upload fails it, an
      // operation-log batch in its own form.
      if (!answer.starts_with("ERROR")) answer = kind == "OPERLOG" ? "ERROR: \n" : "ERROR\n";
    }
    if (debug) host::console_report(e, "cdata");
  }
  if (debug > 1) host::console_line("cdata resp: " + host::mask_secrets(answer));
  return finish(response, answer);
}

}  // namespace upload
