// Which kind of upload a POST carries, named by `table` or by its stamp.
#include "upload/upload.h"

namespace upload {

std::string CheckTable(const Request& request) {
  if (auto table = request.param("table")) {
    if (*table == "USERINFO" || *table == "FINGERTMP" || *table == "FACE" || *table == "BIODATA") return "OPERLOG";
    return *table;
  }
  if (request.has("Stamp")) return "ATTLOG";
  if (request.has("OpStamp")) return "OPERLOG";
  if (request.has("PhotoStamp")) return "ATTPHOTO";
  if (request.has("FPImage")) return "OPERLOG";
  return "UNKOWN";  // sic: devices and logs know it by this spelling
}

}  // namespace upload
