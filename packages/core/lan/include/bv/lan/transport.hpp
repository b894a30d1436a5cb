#pragma once
// Which transport carries a direct session; both ends name it the same way.

#include <cstdint>

namespace bv::lan {

enum class Transport : std::uint8_t { Quic = 0, Tcp = 1 };

}  // namespace bv::lan
