// Multiplexer frames from the peer: decoding in arbitrary pieces, reassembly,
// channel-255 control messages and returned credit. Every complete message
// is then sent again through a sender, whose frames must carry the same
// messages per channel.
#include <bv/net/mux.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>

using namespace bv::net;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool any_queued(const MuxSender& sender) {
    for (int c = 0; c < 256; ++c)
        if (is_valid_mux_channel(std::uint8_t(c)) && sender.queued(std::uint8_t(c)) > 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: bit 0 opens the session; the rest picks the piece size of
    // the arriving plaintext and the sender's frame size.
    const std::uint8_t mode = data[0];
    const ByteView in(data + 1, size - 1);
    const std::size_t piece = 1 + (mode >> 1);
    const std::size_t max_frame = 1 + std::size_t(mode >> 1) * 129 % max_payload;

    MuxDecoder decoder;
    decoder.session_open = (mode & 1) != 0;
    auto receiver = new_mux_receiver();
    auto sender = new_mux_sender(max_frame);
    std::array<std::deque<Bytes>, 256> expected;

    std::size_t fed = 0;
    bool failed = false;
    while (!failed && fed < in.size()) {
        const std::size_t n = std::min(piece, in.size() - fed);
        decoder.append(in.subspan(fed, n));
        fed += n;
        while (true) {
            const std::size_t at = fed - decoder.buffered();
            auto frame = decode_mux_frame(decoder);
            if (!frame) {
                check(decoder.buffered() == fed - at);
                failed = true;
                break;
            }
            if (!*frame) break;
            // What was cut out is exactly the encoding of the frame.
            Bytes again;
            encode_mux_frame(**frame, again);
            check(std::ranges::equal(again, in.subspan(at, again.size())));
            check(fed - decoder.buffered() == at + again.size());

            auto message = mux_receive(receiver, std::move(**frame));
            if (!message) {
                failed = true;
                break;
            }
            if (!*message) continue;
            const std::uint8_t c = (*message)->channel;
            Bytes& bytes = (*message)->bytes;
            if (c == mux_channel_mux) {
                auto control = parse_mux_control(bytes);
                if (control) {
                    check(encode_mux_control(*control) == bytes);
                    if (auto* credit = std::get_if<MuxCredit>(&*control))
                        mux_add_credit(sender, credit->channel, credit->amount);
                }
            } else if (auto credit = mux_credit(receiver, c, bytes.size())) {
                check(credit->channel == mux_channel_mux && credit->last);
                auto parsed = parse_mux_control(credit->payload);
                check(parsed && std::get<MuxCredit>(*parsed).channel == c &&
                      std::get<MuxCredit>(*parsed).amount >= mux_credit_threshold);
            }
            expected[c].push_back(bytes);
            mux_enqueue(sender, c, std::move(bytes));
        }
    }

    // Send everything again, granting credit whenever the sender is stuck.
    std::array<Bytes, 256> partial;
    while (any_queued(sender)) {
        auto frame = next_mux_frame(sender);
        if (!frame) {
            for (int c = 1; c < 255; ++c) mux_add_credit(sender, std::uint8_t(c), mux_window);
            continue;
        }
        check(frame->payload.size() <= max_frame);
        Bytes& part = partial[frame->channel];
        part.insert(part.end(), frame->payload.begin(), frame->payload.end());
        if (frame->last) {
            auto& queue = expected[frame->channel];
            check(!queue.empty() && queue.front() == part);
            queue.pop_front();
            part.clear();
        }
    }
    for (const auto& queue : expected) check(queue.empty());
    return 0;
}
