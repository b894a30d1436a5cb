// Sign-in and sign-up answers, and the session of a two-step verification.
#include <bv/app/server/records.hpp>

#include "../src/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto value = bv::app::detail::decode_json({reinterpret_cast<const char*>(data), size});
    if (!value) return 0;
    (void)bv::app::read_sign_in(*value);
    (void)bv::app::read_session(*value);
    (void)bv::app::read_challenge(*value);
    return 0;
}
