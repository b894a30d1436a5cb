// Feedback messages from the controller.
#include <algorithm>
#include <bv/net/video_format.hpp>
#include <cstdlib>

using namespace bv::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto parsed = parse_video_feedback(in);
    if (!parsed) return 0;
    // Only exact messages parse, so encoding gives the input back.
    const Bytes again = encode_video_feedback(*parsed);
    if (!std::ranges::equal(again, in) || video_feedback_size(in[0]) != size) std::abort();
    return 0;
}
