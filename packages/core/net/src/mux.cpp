#include <bv/net/mux.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace bv::net {

namespace {

// Programming errors that no peer input can reach.
[[noreturn]] void fatal(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(top, a + b));
}

// The turn order of all tiers in one table; a tier is a run of it.
constexpr std::array<std::uint8_t, 9> turn_order = {255, 0, 1, 2, 3, 7, 4, 5, 6};
struct Tier {
    std::size_t first;
    std::size_t size;
};
constexpr std::array<Tier, 5> tier_runs = {{{0, 3}, {3, 1}, {4, 2}, {6, 2}, {8, 1}}};

// Position of a valid channel in turn_order, which is also its queue.
constexpr std::size_t queue_index(std::uint8_t channel) {
    for (std::size_t i = 0; i < turn_order.size(); ++i)
        if (turn_order[i] == channel) return i;
    return turn_order.size();
}

std::size_t message_cap(std::uint8_t channel) {
    return channel == mux_channel_control ? mux_control_message_cap : mux_mux_message_cap;
}

MuxError error(MuxError::Kind kind, std::uint32_t arg = 0) { return MuxError{kind, arg}; }

}  // namespace

std::string MuxError::display() const {
    const std::string n = std::to_string(arg);
    switch (kind) {
    case Kind::InvalidChannel: return "invalid channel " + n;
    case Kind::FrameTooLong: return "frame of " + n + " bytes is too long";
    case Kind::BadFlags: return "bad frame flags " + n;
    case Kind::ChannelNotOpen: return "channel " + n + " is not open yet";
    case Kind::WindowExceeded: return "receive window of channel " + n + " exceeded";
    case Kind::BadControl: return "bad channel control message";
    case Kind::MessageTooLong: return "message on channel " + n + " is too long";
    }
    return "multiplexer error";
}

std::expected<MuxControl, MuxError> parse_mux_control(ByteView message) {
    const auto bad = std::unexpected(error(MuxError::Kind::BadControl));
    if (message.empty()) return bad;
    switch (message[0]) {
    case 1:
        if (message.size() != 6 || !is_valid_mux_channel(message[1])) return bad;
        return MuxCredit{message[1], base::get_be<std::uint32_t>(message.subspan(2))};
    case 2:
    case 3: {
        if (message.size() > 1 + mux_ping_cap) return bad;
        Bytes payload(message.begin() + 1, message.end());
        if (message[0] == 2) return MuxPing{std::move(payload)};
        return MuxPong{std::move(payload)};
    }
    default: return bad;
    }
}

Bytes encode_mux_control(const MuxControl& control) {
    if (const auto* credit = std::get_if<MuxCredit>(&control)) {
        Bytes out(6);
        out[0] = 1;
        out[1] = credit->channel;
        for (std::size_t i = 0; i < 4; ++i) out[2 + i] = std::uint8_t(credit->amount >> (24 - 8 * i));
        return out;
    }
    const auto* ping = std::get_if<MuxPing>(&control);
    const Bytes& payload = ping ? ping->payload : std::get<MuxPong>(control).payload;
    // Sized once and filled in place: growing a one-byte vector by the
    // payload makes GCC 12 warn about a copy it cannot see the size of.
    Bytes out(1 + payload.size());
    out[0] = ping ? 2 : 3;
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    return out;
}

void encode_mux_frame_view(const MuxFrameView& frame, Bytes& out) {
    if (frame.payload.size() > max_payload) fatal("assertion failed: self.payload.len() <= MAX_PAYLOAD");
    // Grown at most once, geometrically, and never zero-filled: the payload
    // is copied straight behind the header.
    const std::size_t needed = out.size() + mux_header_size + frame.payload.size();
    if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
    const std::uint8_t header[mux_header_size] = {frame.channel, std::uint8_t(frame.last ? 1 : 0),
                                                 std::uint8_t(frame.payload.size() >> 8),
                                                 std::uint8_t(frame.payload.size())};
    out.insert(out.end(), header, header + mux_header_size);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
}

void encode_mux_frame(const MuxFrame& frame, Bytes& out) {
    encode_mux_frame_view(MuxFrameView{frame.channel, frame.last, frame.payload}, out);
}

std::size_t MuxSender::queued(std::uint8_t channel) const {
    const std::size_t q = queue_index(channel);
    return q < queues_.size() ? queues_[q].size() : 0;
}

bool MuxSender::ready(std::uint8_t channel) const {
    const auto& queue = queues_[queue_index(channel)];
    if (queue.empty()) return false;
    if (!is_credited_mux_channel(channel) || credit_[channel] > 0) return true;
    // An empty remainder needs no credit.
    return queue.front().offset == queue.front().bytes.size();
}

MuxSender new_mux_sender(std::size_t max_frame) {
    if (max_frame < 1 || max_frame > max_payload) fatal("assertion failed: (1..=MAX_PAYLOAD).contains(&max_frame)");
    MuxSender sender;
    sender.max_frame_ = max_frame;
    sender.credit_.fill(mux_window);
    return sender;
}

void mux_enqueue(MuxSender& sender, std::uint8_t channel, Bytes message) {
    if (!is_valid_mux_channel(channel)) fatal("unknown channel");
    sender.queues_[queue_index(channel)].push_back({std::move(message), 0});
}

template <typename Use, typename Done>
bool MuxSender::take_frame(Use&& use, Done&& done) {
    for (std::size_t t = 0; t < tier_runs.size(); ++t) {
        const Tier tier = tier_runs[t];
        const std::size_t k = cursors_[t];
        for (std::size_t i = 0; i < tier.size; ++i) {
            const std::size_t position = (k + i) % tier.size;
            const std::uint8_t channel = turn_order[tier.first + position];
            if (!ready(channel)) continue;
            cursors_[t] = (position + 1) % tier.size;

            auto& queue = queues_[tier.first + position];
            auto& head = queue.front();
            const bool credited = is_credited_mux_channel(channel);
            std::size_t length = std::min(head.bytes.size() - head.offset, max_frame_);
            if (credited) length = std::min<std::size_t>(length, credit_[channel]);
            if (credited) credit_[channel] -= static_cast<std::uint32_t>(length);
            const bool last = head.offset + length == head.bytes.size();
            use(MuxFrameView{channel, last, ByteView(head.bytes).subspan(head.offset, length)});
            head.offset += length;
            if (last) {
                done(std::move(head.bytes));
                queue.pop_front();
            }
            return true;
        }
    }
    return false;
}

std::optional<MuxFrame> next_mux_frame(MuxSender& sender) {
    std::optional<MuxFrame> out;
    sender.take_frame(
        [&](const MuxFrameView& frame) {
            out = MuxFrame{frame.channel, frame.last, Bytes(frame.payload.begin(), frame.payload.end())};
        },
        [](Bytes&&) {});
    return out;
}

bool append_next_mux_frame(MuxSender& sender, Bytes& out) {
    return sender.take_frame([&](const MuxFrameView& frame) { encode_mux_frame_view(frame, out); }, [](Bytes&&) {});
}

std::optional<MuxFrameView> take_mux_frame_view(MuxSender& sender, std::vector<Bytes>& framed) {
    std::optional<MuxFrameView> out;
    // Moving the bytes keeps their storage, so the view stays good.
    sender.take_frame([&](const MuxFrameView& frame) { out = frame; },
                      [&](Bytes&& bytes) { framed.push_back(std::move(bytes)); });
    return out;
}

void mux_add_credit(MuxSender& sender, std::uint8_t channel, std::uint32_t amount) {
    sender.credit_[channel] = saturating_add(sender.credit_[channel], amount);
}

MuxReceiver new_mux_receiver() {
    MuxReceiver receiver;
    receiver.window_.fill(mux_window);
    return receiver;
}

namespace {

// The window and message cap checks of one frame; charges the window.
std::optional<MuxError> admit(std::array<std::uint32_t, 256>& window, std::uint8_t c, std::size_t n,
                              std::size_t buffered) {
    if (is_credited_mux_channel(c)) {
        if (window[c] < n) return error(MuxError::Kind::WindowExceeded, c);
        window[c] -= static_cast<std::uint32_t>(n);
    } else if (buffered + n > message_cap(c)) {
        return error(MuxError::Kind::MessageTooLong, c);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::optional<MuxMessage>, MuxError> mux_receive_view(MuxReceiver& receiver, const MuxFrameView& frame) {
    const std::uint8_t c = frame.channel;
    const std::size_t n = frame.payload.size();
    auto& buffer = receiver.buffers_[c];
    if (auto refused = admit(receiver.window_, c, n, buffer.size())) return std::unexpected(*refused);
    if (buffer.empty() && frame.last) return MuxMessage{c, Bytes(frame.payload.begin(), frame.payload.end())};
    if (buffer.empty()) buffer.reserve(std::max(receiver.last_size_[c], n));
    base::append(buffer, frame.payload);
    if (!frame.last) return std::nullopt;
    receiver.last_size_[c] = buffer.size();
    MuxMessage message{c, {}};
    message.bytes.swap(buffer);
    return message;
}

std::expected<std::optional<MuxMessage>, MuxError> mux_receive(MuxReceiver& receiver, MuxFrame frame) {
    // A single-frame message keeps the frame's own bytes.
    if (frame.last && receiver.buffers_[frame.channel].empty()) {
        const std::uint8_t c = frame.channel;
        if (auto refused = admit(receiver.window_, c, frame.payload.size(), 0))
            return std::unexpected(*refused);
        return MuxMessage{c, std::move(frame.payload)};
    }
    return mux_receive_view(receiver, MuxFrameView{frame.channel, frame.last, frame.payload});
}

std::optional<MuxFrame> mux_credit(MuxReceiver& receiver, std::uint8_t channel, std::size_t n) {
    if (!is_credited_mux_channel(channel)) return std::nullopt;
    receiver.consumed_[channel] = saturating_add(receiver.consumed_[channel], n);
    if (receiver.consumed_[channel] < mux_credit_threshold) return std::nullopt;
    const std::uint32_t m = receiver.consumed_[channel];
    receiver.consumed_[channel] = 0;
    receiver.window_[channel] = saturating_add(receiver.window_[channel], m);
    return MuxFrame{mux_channel_mux, true, encode_mux_control(MuxCredit{channel, m})};
}

// What was already cut out is dropped only once it is large, so a read's
// partial frame is moved rarely instead of after every read.
constexpr std::size_t decoder_compact_at = 65536;

void MuxDecoder::compact() {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ >= decoder_compact_at) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

void MuxDecoder::append(ByteView plaintext) { base::append(input(), plaintext); }

Bytes& MuxDecoder::input() {
    compact();
    return buffer_;
}

std::expected<std::optional<MuxFrameView>, MuxError> decode_mux_frame_view(MuxDecoder& decoder) {
    const ByteView in = ByteView(decoder.buffer_).subspan(decoder.start_);
    if (in.size() < mux_header_size) return std::nullopt;
    const std::uint8_t channel = in[0];
    const std::uint8_t flags = in[1];
    const std::uint16_t length = base::get_be<std::uint16_t>(in.subspan(2));
    if (!is_valid_mux_channel(channel)) return std::unexpected(error(MuxError::Kind::InvalidChannel, channel));
    if (flags > 1) return std::unexpected(error(MuxError::Kind::BadFlags, flags));
    if (length > max_payload) return std::unexpected(error(MuxError::Kind::FrameTooLong, length));
    if (channel >= 1 && channel <= 7 && !decoder.session_open)
        return std::unexpected(error(MuxError::Kind::ChannelNotOpen, channel));
    if (in.size() < mux_header_size + length) return std::nullopt;
    decoder.start_ += mux_header_size + length;
    return MuxFrameView{channel, flags == 1, in.subspan(mux_header_size, length)};
}

std::expected<std::optional<MuxFrame>, MuxError> decode_mux_frame(MuxDecoder& decoder) {
    auto view = decode_mux_frame_view(decoder);
    if (!view) return std::unexpected(view.error());
    if (!*view) return std::nullopt;
    const auto& frame = **view;
    return MuxFrame{frame.channel, frame.last, Bytes(frame.payload.begin(), frame.payload.end())};
}

}  // namespace bv::net
