// The web API's notifications, their texts looked up, kept as the bell keeps them.
#include <bv/app/server/web.hpp>

#include "../src/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto value = bv::app::detail::decode_json({reinterpret_cast<const char*>(data), size});
    if (!value) return 0;
    static const bv::app::Texts texts = [] {
        bv::app::Texts t;
        t.load("en", [](const std::string&) -> std::optional<std::string> { return R"({"web.a": "A"})"; });
        return t;
    }();
    auto list = bv::app::read_notices(*value, texts);
    if (!list) return 0;
    bv::app::Notices notices;
    notices.set_remote(std::move(*list));
    (void)notices.unread();
    return 0;
}
