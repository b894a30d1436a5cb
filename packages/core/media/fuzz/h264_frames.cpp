// The frames of one video stream as the decoder thread receives them, as
// [u32 length][frame] records: each is decoded and its newest picture read.
#include <bv/base/bytes.hpp>
#include <bv/media/h264_decoder.hpp>

#include <cstdlib>

using namespace bv::media;

namespace {
// Aborts so that the fuzzer reports a broken property as a crash, also in builds where assert is
// compiled out.
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    // One decoder takes all records of an input, so a damaged frame can affect how later ones
    // decode.
    auto decoder = create_h264_decoder(64, 64);
    check(decoder.has_value());
    bv::base::ByteView in(data, size);
    std::vector<std::uint8_t> rgba;
    std::int64_t time = 0;
    while (in.size() >= 4) {
        // A length beyond the input is cut to what remains: 10 bytes claiming 100 give a 6-byte
        // frame. A zero length still consumes its 4-byte header, so the loop ends.
        const std::size_t n = std::min<std::size_t>(bv::base::get_be<std::uint32_t>(in), in.size() - 4);
        const auto frame = in.subspan(4, n);
        in = in.subspan(4 + n);
        auto pictures = decode_sample(*decoder, frame, time += 166670);
        if (!pictures || pictures->empty()) continue;
        const std::size_t before = rgba.size();
        auto size = read_decoded_frame(*pictures->back(), rgba);
        if (!size) {
            // A refused picture must leave the buffer's size as it was.
            check(rgba.size() == before);
            continue;
        }
        check(size->width % 2 == 0 && size->height % 2 == 0 && size->width > 0 && size->height > 0);
        check(rgba.size() == std::size_t(size->width) * size->height * 4);
        for (std::size_t i = 3; i < rgba.size(); i += 4) check(rgba[i] == 255);
    }
    return 0;
}
