// The settings file, read with a protection key and written back.
#include <bv/app/state/settings.hpp>

// Traps unless settings read from arbitrary bytes survive a write and a second read unchanged.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const bv::app::ProtectionKey key = bv::app::new_protection_key();
    static const bv::app::LinkService link{"link.test", 443};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto s = bv::app::read_settings(text, bv::app::Settings::initial(link), link, &key);
    const auto again = bv::app::read_settings(bv::app::write_settings(s, &key), bv::app::Settings::initial(link), link, &key);
    // Compares the two parsed values, not the texts, so input that write_settings formats
    // differently still passes.
    if (!(again == s)) __builtin_trap();
    return 0;
}
