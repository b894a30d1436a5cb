// Parses arbitrary typed identifiers, hex keys and hex records. Whatever
// reads must print back to a form that reads to the same value.

#include <bv/base/bytes.hpp>
#include <bv/register/identifiers.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = bv::reg::parse_partner_id(text)) {
        if (*id < 100000000 || *id > 999999999) std::abort();
        if (bv::reg::parse_partner_id(bv::reg::format_partner_id(*id)) != id) std::abort();
    }
    if (auto key = bv::reg::parse_hex32(text)) {
        if (bv::reg::parse_hex32(bv::base::to_hex(*key)) != key) std::abort();
    }
    if (auto record = bv::reg::decode_signed_hex(text)) {
        if (bv::reg::decode_signed_hex(bv::base::to_hex(bv::crypto::encode_signed(*record))) != record) std::abort();
    }
    (void)bv::reg::remove_white_space(text);
    return 0;
}
