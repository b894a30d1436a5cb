// The controller's feedback byte stream as the host's reader splits it: the
// values must not depend on how the bytes were cut into reads, and the end
// marker comes at most once, last.
#include <bv/lan/video_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size of the cut version.
    const std::size_t piece = std::size_t(data[0] % 7) + 1;
    const bv::base::ByteView bytes(data + 1, size - 1);

    bv::lan::FeedbackStream whole;
    const auto at_once = bv::lan::feed_feedback_stream(whole, bytes);

    bv::lan::FeedbackStream cut;
    std::vector<bv::lan::FeedbackValue> in_pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto values = bv::lan::feed_feedback_stream(cut, bytes.subspan(at, std::min(piece, bytes.size() - at)));
        in_pieces.insert(in_pieces.end(), values.begin(), values.end());
    }
    if (at_once != in_pieces) __builtin_trap();
    for (std::size_t i = 0; i < at_once.size(); ++i)
        if (std::holds_alternative<bv::lan::FeedbackEnd>(at_once[i]) && i + 1 != at_once.size()) __builtin_trap();
    if (whole.ended != cut.ended) __builtin_trap();
    return 0;
}
