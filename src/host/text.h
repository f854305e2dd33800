#pragma once
// Small edits of text that handlers share.
#include <string>
#include <string_view>

namespace host {

// Replaces every occurrence of `from` in `text`, left to right; replaced
// text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// s without control characters (C0, DEL, and C1 written in UTF-8), so that
// device text echoed into a line of an answer can never start another line.
std::string strip_control_chars(std::string_view s);

}  // namespace host
