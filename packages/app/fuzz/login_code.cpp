// A scanned text read as a login code; a code read back is written again.
#include <bv/app/qr/login_code.hpp>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto code = bv::app::parse_login_qr({reinterpret_cast<const char*>(data), size});
    if (code && code->password) {
        const auto again = bv::app::parse_login_qr(bv::app::login_qr(code->id, *code->password));
        if (!again || !(*again == *code)) __builtin_trap();
    }
    return 0;
}
