#pragma once
// Whether this test binary is a sanitizer build, for the bounds that only
// a plain build can hold: checked builds run several times slower, and
// their resident set holds the sanitizers' own memory (the address
// sanitizer's quarantine, the thread sanitizer's shadow).

namespace support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace support
