#pragma once
// Texts that a peer chose (names, account names) are shown to the person at
// this computer. Control characters and the invisible marks that reorder or
// hide text could make them lie about what they say, so they become "?".

#include <string>
#include <string_view>

namespace bv::session {

// Every character below U+0020, U+007F to U+009F, U+061C, U+200B to U+200F,
// U+202A to U+202E, U+2060 to U+2069 and U+FEFF becomes "?"; all others are
// copied. Bytes that do not form valid UTF-8 become "?" one by one, so the
// result is always valid UTF-8.
std::string sanitize_peer_text(std::string_view text);

}  // namespace bv::session
