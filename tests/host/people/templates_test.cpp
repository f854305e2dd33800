/*
 * Tests template helpers. trimTemp strips white space from template text, and a table maps
 * biometric types to names and marks some types as multi-template. Changed templates are cached
 * under a key built from the UNIT setting, the employee id and the template number.
 */
#include <gtest/gtest.h>

#include "host/base/constants.h"
#include "host/base/errors.h"
#include "host/people/templates.h"
#include "support/test_host.h"

// Spaces, tabs, CR and LF are all removed; Base64 signs such as +, / and = stay.
TEST(Templates, TrimTempDropsWhiteSpace) {
  EXPECT_EQ(host::trimTemp(" AB\r\nC D\t\r"), "ABCD");
  EXPECT_EQ(host::trimTemp("\r"), "");
  EXPECT_EQ(host::trimTemp("Ab+/=="), "Ab+/==");
}

TEST(Templates, TypesAndNames) {
  EXPECT_EQ(host::bio_type_name(host::bioFinger), "Fingerprint");
  EXPECT_EQ(host::bio_type_name(4), std::nullopt);
  // No type name in BIO_TYPE contains an underscore.
  for (auto& [type, name] : host::BIO_TYPE) EXPECT_EQ(name.find('_'), std::string_view::npos);
  for (int64_t t : {host::bioVein, host::bioFace, host::bioHand, host::bioFaceVL, host::bioMulti10})
    EXPECT_TRUE(host::is_multi_template_type(t)) << t;
  for (int64_t t : {0L, 1L, 3L, 11L}) EXPECT_FALSE(host::is_multi_template_type(t)) << t;
  // 1102 'A's surrounded by other characters count as blank, while 1101 'A's alone do not.
  EXPECT_TRUE(host::holds_blank_template("x" + std::string(1102, 'A') + "y"));
  EXPECT_FALSE(host::holds_blank_template(std::string(1101, 'A')));
}

TEST(Templates, CacheEntryOfAChangedTemplate) {
  support::TestHost t("UNIT = \"u9\"");
  host::cache_template(t.host(), 42, "07", "AB\r\nCD");
  // The key joins UNIT, "_TMP_", the employee id and the template number as given, so "07" keeps
  // its zero.
  EXPECT_EQ(host::template_cache_key(t.host().settings, 42, "07"), "u9_TMP_42_07");
  // The cached value is the trimmed template.
  EXPECT_EQ(t.host().cache().get("u9_TMP_42_07"), host::Value("ABCD"));
  t.host().settings.erase("UNIT");
  // Without UNIT no key can be built, so caching throws KeyError.
  EXPECT_THROW(host::cache_template(t.host(), 42, "1", "x"), host::KeyError);
}
