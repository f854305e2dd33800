#pragma once
// JSON in and out of host::Value.
#include <string>
#include <string_view>

#include "host/base/value.h"

namespace host {

// Objects become Maps in the order of the text (a repeated name keeps its
// first place and its last value), arrays Lists, integers int64 (beyond it,
// doubles), other numbers doubles. Invalid JSON throws ValueError.
Value json_parse(std::string_view text);

// One line of ASCII JSON: ", " between items, ": " after names, everything
// outside printable ASCII as \u escapes (surrogate pairs above U+FFFF),
// doubles in their shortest form, date-times as their text_form. A text that
// is not valid UTF-8 throws EncodingError.
std::string json_dump(const Value& v);

}  // namespace host
