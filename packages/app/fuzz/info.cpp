// The server information reply.
#include <bv/app/server/records.hpp>

#include "../src/json_text.hpp"

// Feeds the fuzzer's bytes through the JSON decoder and hands read_info only the texts that
// decode.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto value = bv::app::detail::decode_json({reinterpret_cast<const char*>(data), size});
    if (value) (void)bv::app::read_info(*value);
    return 0;
}
