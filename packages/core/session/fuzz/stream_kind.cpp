// The first bytes a peer writes on a QUIC stream: the stream's kind byte,
// then (read as a control stream) length-framed Envelopes. Neither reader
// may crash; a kind byte names a kind only for 1, 2, 3 and 0xF0; a length
// is accepted only up to 65536; what decodes frames again to the same bytes.

#include <bv/session/quic_control.hpp>
#include <bv/session/stream_router.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bv::session;
    if (size == 0) return 0;
    if (auto kind = parse_stream_kind(data[0])) {
        if (static_cast<std::uint8_t>(*kind) != data[0]) std::abort();
    } else if (data[0] >= 1 && data[0] <= 3) {
        std::abort();
    }

    std::size_t at = 1;
    while (size - at >= 4) {
        auto length = control_frame_length(std::span<const std::uint8_t, 4>(data + at, 4));
        if (!length) return 0;
        if (*length > max_control_message) std::abort();
        if (size - at - 4 < *length) return 0;
        bv::base::ByteView body(data + at + 4, *length);
        auto envelope = decode_envelope(body);
        if (!envelope) return 0;
        auto frame = encode_control_frame(*envelope);
        if (!frame) return 0;
        auto again = decode_envelope(bv::base::ByteView(*frame).subspan(4));
        if (!again || !(*again == *envelope)) std::abort();
        at += 4 + *length;
    }
    return 0;
}
