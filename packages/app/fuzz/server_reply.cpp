// A whole reply of the registration server or the web site: the first byte
// picks the status, the rest is the body.
#include <bv/app/server/reply.hpp>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int statuses[] = {200, 401, 403, 404, 500, 502};
    bv::app::Exchange exchange{bv::app::Exchange::Failure::none, "", statuses[data[0] % 6],
                               std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
    static const bv::app::Texts texts;
    (void)bv::app::read_server_reply(exchange, {"10.0.0.5", false, std::nullopt, std::nullopt}, texts);
    (void)bv::app::read_web_reply(exchange, "web.test");
    return 0;
}
