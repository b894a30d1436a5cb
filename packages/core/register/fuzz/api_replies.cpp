// Every reply reader over the same bytes, so each input reaches all of them.
#include <bv/register/api.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::base::ByteView body(data, size);
    (void)bv::reg::parse_agent_hello_reply(body);
    (void)bv::reg::parse_info(body);
    (void)bv::reg::parse_lookup(body);
    (void)bv::reg::parse_grant_reply(body);
    (void)bv::reg::parse_connect_reply(body);
    (void)bv::reg::parse_api_error(body);
    return 0;
}
