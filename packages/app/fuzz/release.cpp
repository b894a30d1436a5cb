// The release feed, and the comparison of its version with ours.
#include <bv/app/server/web.hpp>

#include "../src/json_text.hpp"

// Runs the raw bytes through compare_versions first, so that even input that is not JSON reaches
// it.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)bv::app::compare_versions(text, "0.2.229");
    auto value = bv::app::detail::decode_json(text);
    if (!value) return 0;
    auto release = bv::app::release_from_json(*value);
    // A release without a version skips this comparison but still reaches download().
    if (release && release->version) (void)bv::app::compare_versions(*release->version, "0.2.229");
    if (release) (void)release->download();
    return 0;
}
