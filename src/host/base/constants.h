#pragma once
// Host constants the handlers share: product types, biometric types, cache
// key patterns.
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// Product types.
inline constexpr int64_t ATTENDANCE_TERMINAL = 1;
inline constexpr int64_t INS_TERMINAL = 2;
inline constexpr int64_t AI_CAMERA = 3;
inline constexpr int64_t CONTROL_PANEL_PULL = 4;
inline constexpr int64_t CONTROL_PANEL_PUSH = 5;
inline constexpr int64_t PROFESSIONAL_ACCESS_PUSH = 25;

// Biometric types: positions in the devices' ":"-separated support lists.
inline constexpr int64_t bioFinger = 1;
inline constexpr int64_t bioFace = 2;
inline constexpr int64_t bioVein = 7;
inline constexpr int64_t bioHand = 8;  // palm
inline constexpr int64_t bioFaceVL = 9;
inline constexpr int64_t bioMulti10 = 10;

// Types whose row holds a JSON object from template index to template
// (finger vein, face, palm, visible-light face, type 10); a fingerprint row
// holds one template.
inline bool is_multi_template_type(int64_t type) {
  return type == bioVein || type == bioFace || type == bioHand || type == bioFaceVL || type == bioMulti10;
}

// Cache key patterns, one "%s" each for the serial number.
inline constexpr std::string_view TERMINAL_CACHE = "TERMINAL_%s";
inline constexpr std::string_view TERMINAL_CACHE_LAST_ACTIVITY = "TERMINAL_LAST_ACTIVITY_%s";

// Fills the pattern's one "%s".
inline std::string cache_key(std::string_view pattern, std::string_view value) {
  auto pos = pattern.find("%s");
  if (pos == std::string_view::npos) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + value.size());
  out.append(pattern.substr(0, pos)).append(value).append(pattern.substr(pos + 2));
  return out;
}

}  // namespace host
