// What a device can do, read from its record and reported options.
#include "gate/gate.h"
#include "host/base/constants.h"
#include "host/devices/device_support.h"

namespace gate {

using namespace host;

namespace {

// A flag that must read as an integer; an absent option counts as 0.
bool strict_flag(const Terminal& dev, std::string_view option) {
  auto v = dev.option(option);
  return to_int(v ? Value(*v) : Value(0)) != 0;
}

// As strict, but an empty value counts as 0 too.
bool lenient_flag(const Terminal& dev, std::string_view option) {
  auto v = dev.option(option);
  if (!v || v->empty()) return false;
  return to_int(Value(*v)) != 0;
}

// The option is there and not empty.
std::optional<std::string> offered(const Terminal& dev, std::string_view option) {
  auto v = dev.option(option);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A substring test: "VL", "PALM" or "LPA" match, and being case-sensitive, lowercase "palm" never
// reaches here since it is handled above.
bool contained_in_vlpalm(std::string_view itype) {
  return std::string_view("VLPALM").find(itype) != std::string_view::npos;
}

}  // namespace

// The first branch whose feature name matches decides; any other name answers false.
bool DevIdentity(const Terminal& dev, std::string_view itype) {
  // The record's fp_func_on goes first, then the FingerFunOn option, and last the finger type in
  // MultiBioDataSupport.
  if (itype == "fptemp" || itype == "fp") {
    if (dev.fp_func_on != 0) return true;
    if (strict_flag(dev, "FingerFunOn")) return true;
    auto multi = offered(dev, "MultiBioDataSupport");
    return multi && getTypeSupport(*multi, bioFinger);
  }
  if (itype == "face") {
    if (dev.face_func_on != 0) return true;
    return strict_flag(dev, "FaceFunOn");
  }
  // The option may be empty or absent without failing; then only the record field decides.
  if (itype == "pic") return lenient_flag(dev, "PhotoFunOn") || dev.photo_func_on != 0;
  if (itype == "palm" || itype == "hand") {
    // When MultiBioDataSupport is reported it alone decides, even if PvFunOn is set; PvFunOn
    // counts only without it.
    if (auto multi = offered(dev, "MultiBioDataSupport"))
      return getTypeSupport(*multi, bioHand) || getTypeSupport(*multi, bioMulti10);
    return lenient_flag(dev, "PvFunOn");
  }
  if (contained_in_vlpalm(itype)) {
    auto multi = offered(dev, "MultiBioDataSupport");
    return multi && getTypeSupport(*multi, bioMulti10);
  }
  if (itype == "vein") return lenient_flag(dev, "FvFunOn");
  if (itype == "bio_photo") {
    if (lenient_flag(dev, "BioPhotoFun")) return true;
    auto photo = offered(dev, "MultiBioPhotoSupport");
    return photo && getTypeSupport(*photo, bioFaceVL);
  }
  if (itype == "bio_data") {
    // Same precedence as palm: the reported data types decide, and BioDataFun is only the
    // fallback.
    if (auto multi = offered(dev, "MultiBioDataSupport")) return getTypeSupport(*multi, bioFaceVL);
    return lenient_flag(dev, "BioDataFun");
  }
  if (itype == "push") {
    // No push version means no push support, whatever the product type.
    if (dev.push_ver.empty()) return false;
    auto pt = dev.product_type.value_or(0);
    // Product types 5, 15 and 25 pass on any version; others take DevIdentity_ex's answer for the
    // version against "2.2.1".
    if (pt == 5 || pt == 15 || pt == 25) return true;
    return DevIdentity_ex(dev.push_ver, "2.2.1");
  }
  return false;
}

}  // namespace gate
