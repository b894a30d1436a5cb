// Pointer messages built from captured cursor values: the encoder refuses
// every shape outside its rules and sizes every message it accepts exactly.
#include <bv/net/video_format.hpp>
#include <cstdlib>

using namespace bv::net;
using bv::base::get_be;

// The first byte modulo 4 picks the message: hidden, position, a shape with the pixels as they
// came, or a shape with a pixel buffer made to fit. Input too short for its fields is skipped. The
// encoder's answer is then compared with the shape rules restated here, and any disagreement
// aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const ByteView in(data, size);
    PointerMessage message;
    switch (in[0] % 4) {
        case 0: message.value = PointerMessage::Hidden{}; break;
        case 1:
            if (size < 5) return 0;
            message.value = PointerMessage::Position{get_be<std::uint16_t>(in.subspan(1)),
                                                     get_be<std::uint16_t>(in.subspan(3))};
            break;
        default: {
            if (size < 9) return 0;
            PointerMessage::Shape s{.hot_x = get_be<std::uint16_t>(in.subspan(1)),
                                    .hot_y = get_be<std::uint16_t>(in.subspan(3)),
                                    .width = get_be<std::uint16_t>(in.subspan(5)),
                                    .height = get_be<std::uint16_t>(in.subspan(7)),
                                    .pixels = {}};
            const ByteView rest = in.subspan(9);
            if (in[0] % 4 == 3) {
                // Fill a buffer of the expected length, so that valid shapes are reached.
                s.pixels.resize(std::size_t(s.width % 300) * (s.height % 300) * 4);
                // Repeats the remaining input over the buffer; with no input left, the pixels stay
                // zero.
                for (std::size_t i = 0; i < s.pixels.size() && !rest.empty(); ++i)
                    s.pixels[i] = rest[i % rest.size()];
                // The same reduction as in the buffer size, so both agree. Results span 0 to 299
                // and reach both sides of the limits: 556 becomes 256, which is allowed, 557
                // becomes 257, which is not, and 300 becomes 0.
                s.width %= 300;
                s.height %= 300;
            } else {
                s.pixels.assign(rest.begin(), rest.end());
            }
            message.value = std::move(s);
        }
    }

    const auto encoded = encode_pointer_message(message);
    if (const auto* s = std::get_if<PointerMessage::Shape>(&message.value)) {
        const bool valid = s->width >= 1 && s->width <= 256 && s->height >= 1 && s->height <= 256 &&
                           s->hot_x < s->width && s->hot_y < s->height &&
                           s->pixels.size() == std::size_t(s->width) * s->height * 4;
        // Catches both a valid shape refused and an invalid one accepted.
        if (valid != encoded.has_value()) std::abort();
        // A 1x1 shape has 4 pixel bytes and must encode to 13, starting with type byte 1.
        if (encoded && (encoded->size() != 9 + s->pixels.size() || (*encoded)[0] != 1)) std::abort();
    } else {
        // Messages without a shape must always encode, to one byte or five depending on the
        // alternative held.
        if (!encoded || encoded->size() != (message.value.index() == 1 ? 1u : 5u)) std::abort();
    }
    return 0;
}
