/*
 * Tests gate::DevIdentity, which answers whether a terminal supports a feature named by a string,
 * and the host helpers it relies on. The device helper builds a Terminal from three numeric flags
 * and an option list. DevIdentity decides from those flags, from the *FunOn style options, and
 * from colon-separated support lists read with getTypeSupport. Some options must parse as numbers
 * and throw ValueError when they do not.
 */
#include <gtest/gtest.h>

#include "gate/gate.h"
#include "host/base/errors.h"
#include "host/devices/device_support.h"

using host::Terminal;

namespace {

// Flags default to 0, so each case sets only what it tests; options are stored as strings through
// set_option.
Terminal device(std::initializer_list<std::pair<const char*, const char*>> options, int64_t fp = 0,
                int64_t face = 0, int64_t photo = 0) {
  Terminal t;
  t.fp_func_on = fp;
  t.face_func_on = face;
  t.photo_func_on = photo;
  for (auto& [k, v] : options) t.set_option(k, v);
  return t;
}

// Eleven colon-separated positions, counted from 0.
constexpr const char* kMulti = "0:1:1:0:0:0:0:0:1:1:1";    // finger, face, palm, VL face, 10
constexpr const char* kOnly10 = "0:0:0:0:0:0:0:0:0:0:1";   // palm off, type 10 on

}  // namespace

// A flag of 1 decides without its option being parsed, so the unreadable FingerFunOn in the first
// case does no harm. The itype is matched case-sensitively: "PALM" and "palm" can match, "Palm"
// cannot. For bio_data the support list wins even with BioDataFun set to 0.
TEST(DevIdentity, FeatureRules) {
  struct Case {
    const char* name;
    Terminal dev;
    std::string itype;
    bool expected;
  } cases[] = {
      {"fp flag on; a bad FingerFunOn is never read", device({{"FingerFunOn", "x"}}, 1), "fptemp", true},
      {"fp from the support list", device({{"FingerFunOn", "0"}, {"MultiBioDataSupport", kMulti}}), "fp", true},
      {"fp nothing", device({}), "fptemp", false},
      {"fp empty support list", device({{"MultiBioDataSupport", ""}}), "fp", false},
      {"face flag", device({}, 0, 1), "face", true},
      {"face option", device({{"FaceFunOn", "1"}}), "face", true},
      {"pic empty option, flag 0", device({{"PhotoFunOn", ""}}), "pic", false},
      {"pic flag", device({}, 0, 0, 1), "pic", true},
      {"palm by type 10", device({{"MultiBioDataSupport", kOnly10}}), "palm", true},
      {"hand by PvFunOn", device({{"PvFunOn", "1"}}), "hand", true},
      {"PALM row 5", device({{"MultiBioDataSupport", kMulti}}), "PALM", true},
      {"VL row 5 without list", device({}), "VL", false},
      {"empty itype row 5", device({{"MultiBioDataSupport", kOnly10}}), "", true},
      {"Palm mixed case", device({{"MultiBioDataSupport", kMulti}}), "Palm", false},
      {"vein", device({{"FvFunOn", "1"}}), "vein", true},
      {"bio_photo by list", device({{"MultiBioPhotoSupport", kMulti}}), "bio_photo", true},
      {"bio_photo off", device({{"BioPhotoFun", "0"}}), "bio_photo", false},
      {"bio_data by list", device({{"MultiBioDataSupport", kMulti}, {"BioDataFun", "0"}}), "bio_data", true},
      {"bio_data by flag", device({{"BioDataFun", "1"}}), "bio_data", true},
      {"unknown", device({{"FingerFunOn", "1"}}), "nothing", false},
  };
  for (auto& c : cases) EXPECT_EQ(gate::DevIdentity(c.dev, c.itype), c.expected) << c.name;
}

// The minimum version depends on product type: 2.0.0 is enough for types 15 and 25, but type 1
// needs 2.2.1. Parts compare as numbers, so 2.10.0 passes, and an empty version fails.
TEST(DevIdentity, Push) {
  struct Case {
    std::string push_ver;
    int64_t product_type;
    bool expected;
  } cases[] = {
      {"", 5, false}, {"2.0.0", 15, true}, {"2.0.0", 25, true},
      {"2.2.0", 1, false}, {"2.2.1", 1, true}, {"2.10.0", 1, true},
  };
  for (auto& c : cases) {
    Terminal t;
    t.push_ver = c.push_ver;
    t.product_type = c.product_type;
    EXPECT_EQ(gate::DevIdentity(t, "push"), c.expected) << c.push_ver << " " << c.product_type;
  }
}

// With the flags at 0, an option that does not parse throws. An empty FaceFunOn throws, while an
// empty PhotoFunOn in the rules above reads as off.
TEST(DevIdentity, UnreadableFlagsFail) {
  EXPECT_THROW(gate::DevIdentity(device({{"FaceFunOn", ""}}), "face"), host::ValueError);
  EXPECT_THROW(gate::DevIdentity(device({{"FingerFunOn", "yes"}}), "fp"), host::ValueError);
  EXPECT_THROW(gate::DevIdentity(device({{"PhotoFunOn", "on"}}), "pic"), host::ValueError);
}

TEST(DevIdentity, HostTests) {
  struct Case {
    std::string version, minimum;
    bool expected;
  } versions[] = {
      {"2.10.0", "2.9.0", true}, {"2.3.0", "2.3.0", true}, {"2.3", "2.3.0", true},
      {"2.2.9", "2.3.0", false}, {"", "2.3.0", false},     {"abc", "1.0", false},
      {"2..1", "1.0", false},    {"3", "2.99.99", true},
  };
  // Missing parts count as zero, so "2.3" meets "2.3.0" and "3" meets "2.99.99". Empty,
  // non-numeric or empty-part versions fail.
  for (auto& c : versions) EXPECT_EQ(host::DevIdentity_ex(c.version, c.minimum), c.expected) << c.version;
  // Position 1 of kMulti is 1 and position 0 is 0. Position 10 is the last, so 11 lies past the
  // end and reads as unsupported, as does any position of an empty list.
  EXPECT_TRUE(host::getTypeSupport(kMulti, 1));
  EXPECT_FALSE(host::getTypeSupport(kMulti, 0));
  EXPECT_TRUE(host::getTypeSupport(kMulti, 10));
  EXPECT_FALSE(host::getTypeSupport(kMulti, 11));
  EXPECT_FALSE(host::getTypeSupport("", 1));
}
