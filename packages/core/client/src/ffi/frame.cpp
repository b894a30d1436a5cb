#include <bv/client/ffi/frame.hpp>

#include <bv/base/utf8.hpp>

#include <cstring>

namespace bv::client::ffi {

std::optional<std::string> text_argument(const char* text) {
    if (!text) return std::nullopt;
    return base::utf8_lossy(std::string_view(text));
}

char* new_text(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return nullptr;
    auto* text = new char[bytes.size() + 1];
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    return text;
}

void free_text(char* text) noexcept { delete[] text; }

IdCounter& id_counter() {
    static IdCounter counter;
    return counter;
}

void report_failure(const char* export_name, const char* what) noexcept {
    std::fprintf(stderr, "belvantor: %s: internal failure (%.200s)\n", export_name, what);
}

}  // namespace bv::client::ffi
