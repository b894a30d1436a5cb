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
constexpr std::array<std::uint8_t, 9> kTurnOrder = {255, 0, 1, 2, 3, 7, 4, 5, 6};
struct Tier {
    std::size_t first;
    std::size_t size;
};
constexpr std::array<Tier, 5> kTierRuns = {{{0, 3}, {3, 1}, {4, 2}, {6, 2}, {8, 1}}};

// Position of a valid channel in kTurnOrder, which is also its queue.
constexpr std::size_t queue_index(std::uint8_t channel) {
    for (std::size_t i = 0; i < kTurnOrder.size(); ++i)
        if (kTurnOrder[i] == channel) return i;
    return kTurnOrder.size();
}

std::size_t message_cap(std::uint8_t channel) {
    return channel == kMuxChannelControl ? kMuxControlMessageCap : kMuxMuxMessageCap;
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
        if (message.size() > 1 + kMuxPingCap) return bad;
        Bytes payload(message.begin() + 1, message.end());
        if (message[0] == 2) return MuxPing{std::move(payload)};
        return MuxPong{std::move(payload)};
    }
    default: return bad;
    }
}

Bytes encode_mux_control(const MuxControl& control) {
    Bytes out;
    if (const auto* credit = std::get_if<MuxCredit>(&control)) {
        out.push_back(1);
        out.push_back(credit->channel);
        base::put_be<std::uint32_t>(out, credit->amount);
    } else if (const auto* ping = std::get_if<MuxPing>(&control)) {
        out.push_back(2);
        base::append(out, ping->payload);
    } else {
        out.push_back(3);
        base::append(out, std::get<MuxPong>(control).payload);
    }
    return out;
}

void encode_mux_frame(const MuxFrame& frame, Bytes& out) {
    if (frame.payload.size() > MAX_PAYLOAD) fatal("assertion failed: self.payload.len() <= MAX_PAYLOAD");
    out.reserve(out.size() + kMuxHeaderSize + frame.payload.size());
    out.push_back(frame.channel);
    out.push_back(frame.last ? 1 : 0);
    base::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(frame.payload.size()));
    base::append(out, frame.payload);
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
    if (max_frame < 1 || max_frame > MAX_PAYLOAD) fatal("assertion failed: (1..=MAX_PAYLOAD).contains(&max_frame)");
    MuxSender sender;
    sender.max_frame_ = max_frame;
    sender.credit_.fill(kMuxWindow);
    return sender;
}

void mux_enqueue(MuxSender& sender, std::uint8_t channel, Bytes message) {
    if (!is_valid_mux_channel(channel)) fatal("unknown channel");
    sender.queues_[queue_index(channel)].push_back({std::move(message), 0});
}

std::optional<MuxFrame> next_mux_frame(MuxSender& sender) {
    for (std::size_t t = 0; t < kTierRuns.size(); ++t) {
        const Tier tier = kTierRuns[t];
        const std::size_t k = sender.cursors_[t];
        for (std::size_t i = 0; i < tier.size; ++i) {
            const std::size_t position = (k + i) % tier.size;
            const std::uint8_t channel = kTurnOrder[tier.first + position];
            if (!sender.ready(channel)) continue;
            sender.cursors_[t] = (position + 1) % tier.size;

            auto& queue = sender.queues_[tier.first + position];
            auto& head = queue.front();
            const bool credited = is_credited_mux_channel(channel);
            std::size_t length = std::min(head.bytes.size() - head.offset, sender.max_frame_);
            if (credited) length = std::min<std::size_t>(length, sender.credit_[channel]);

            MuxFrame frame;
            frame.channel = channel;
            frame.payload.assign(head.bytes.begin() + static_cast<std::ptrdiff_t>(head.offset),
                                 head.bytes.begin() + static_cast<std::ptrdiff_t>(head.offset + length));
            head.offset += length;
            if (credited) sender.credit_[channel] -= static_cast<std::uint32_t>(length);
            if (head.offset == head.bytes.size()) {
                queue.pop_front();
                frame.last = true;
            }
            return frame;
        }
    }
    return std::nullopt;
}

void mux_add_credit(MuxSender& sender, std::uint8_t channel, std::uint32_t amount) {
    sender.credit_[channel] = saturating_add(sender.credit_[channel], amount);
}

MuxReceiver new_mux_receiver() {
    MuxReceiver receiver;
    receiver.window_.fill(kMuxWindow);
    return receiver;
}

std::expected<std::optional<MuxMessage>, MuxError> mux_receive(MuxReceiver& receiver, MuxFrame frame) {
    const std::uint8_t c = frame.channel;
    const std::size_t n = frame.payload.size();
    auto& buffer = receiver.buffers_[c];
    if (is_credited_mux_channel(c)) {
        if (receiver.window_[c] < n) return std::unexpected(error(MuxError::Kind::WindowExceeded, c));
        receiver.window_[c] -= static_cast<std::uint32_t>(n);
    } else if (buffer.size() + n > message_cap(c)) {
        return std::unexpected(error(MuxError::Kind::MessageTooLong, c));
    }
    if (buffer.empty() && frame.last) return MuxMessage{c, std::move(frame.payload)};
    base::append(buffer, frame.payload);
    if (!frame.last) return std::nullopt;
    MuxMessage message{c, {}};
    message.bytes.swap(buffer);
    return message;
}

std::optional<MuxFrame> mux_credit(MuxReceiver& receiver, std::uint8_t channel, std::size_t n) {
    if (!is_credited_mux_channel(channel)) return std::nullopt;
    receiver.consumed_[channel] = saturating_add(receiver.consumed_[channel], n);
    if (receiver.consumed_[channel] < kMuxCreditThreshold) return std::nullopt;
    const std::uint32_t m = receiver.consumed_[channel];
    receiver.consumed_[channel] = 0;
    receiver.window_[channel] = saturating_add(receiver.window_[channel], m);
    return MuxFrame{kMuxChannelMux, true, encode_mux_control(MuxCredit{channel, m})};
}

void MuxDecoder::append(ByteView plaintext) {
    // Drop what was already cut out before growing, so the buffer holds at
    // most one read beyond the current frame.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    base::append(buffer_, plaintext);
}

std::expected<std::optional<MuxFrame>, MuxError> decode_mux_frame(MuxDecoder& decoder) {
    const ByteView in = ByteView(decoder.buffer_).subspan(decoder.start_);
    if (in.size() < kMuxHeaderSize) return std::nullopt;
    const std::uint8_t channel = in[0];
    const std::uint8_t flags = in[1];
    const std::uint16_t length = base::get_be<std::uint16_t>(in.subspan(2));
    if (!is_valid_mux_channel(channel)) return std::unexpected(error(MuxError::Kind::InvalidChannel, channel));
    if (flags > 1) return std::unexpected(error(MuxError::Kind::BadFlags, flags));
    if (length > MAX_PAYLOAD) return std::unexpected(error(MuxError::Kind::FrameTooLong, length));
    if (channel >= 1 && channel <= 7 && !decoder.session_open)
        return std::unexpected(error(MuxError::Kind::ChannelNotOpen, channel));
    if (in.size() < kMuxHeaderSize + length) return std::nullopt;

    const auto payload = in.subspan(kMuxHeaderSize, length);
    MuxFrame frame{channel, flags == 1, Bytes(payload.begin(), payload.end())};
    decoder.start_ += kMuxHeaderSize + length;
    if (decoder.start_ == decoder.buffer_.size()) {
        decoder.buffer_.clear();
        decoder.start_ = 0;
    }
    return frame;
}

}  // namespace bv::net
