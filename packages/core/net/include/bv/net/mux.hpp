#pragma once
// The stream multiplexer of a TCP session: it cuts one TLS byte stream into
// frames of numbered channels, reassembles messages per channel, keeps the
// credit-based flow control and picks the next outgoing frame by fixed
// channel priority. Pure data handling: no socket, no task, no lock. Whoever
// holds a sender, receiver or decoder serialises access to it.
//
// Frame: [channel u8][flags u8: 1 = last frame of its message][length u16][payload].

#include <bv/base/bytes.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::net {

using base::Bytes;
using base::ByteView;

// Largest frame payload in bytes.
inline constexpr std::size_t max_payload = 16384;
inline constexpr std::size_t mux_header_size = 4;
// Initial send credit and receive window of every credited channel.
inline constexpr std::uint32_t mux_window = 262144;
// Consumed bytes of a channel that make a credit message due.
inline constexpr std::uint32_t mux_credit_threshold = 16384;
// Largest reassembled message on the two uncredited channels (inclusive).
inline constexpr std::size_t mux_control_message_cap = 65536;  // channel 0
inline constexpr std::size_t mux_mux_message_cap = 256;        // channel 255
// Largest ping or pong payload.
inline constexpr std::size_t mux_ping_cap = 64;

inline constexpr std::uint8_t mux_channel_control = 0;  // Envelope, both ways
inline constexpr std::uint8_t mux_channel_input = 1;    // input batches
inline constexpr std::uint8_t mux_channel_video = 3;    // video chunks and video feedback
inline constexpr std::uint8_t mux_channel_pointer = 7;  // pointer messages
inline constexpr std::uint8_t mux_channel_mux = 255;    // credit, ping, pong

// 0 to 7 and 255; every other channel number is invalid on both sides.
constexpr bool is_valid_mux_channel(std::uint8_t channel) { return channel <= 7 || channel == 255; }
// Channels 1 to 254 are flow-controlled; 0 and 255 are capped per message.
constexpr bool is_credited_mux_channel(std::uint8_t channel) { return channel >= 1 && channel <= 254; }

struct MuxFrame {
    std::uint8_t channel = 0;
    bool last = false;
    Bytes payload;
    friend bool operator==(const MuxFrame&, const MuxFrame&) = default;
};

// A decoded frame whose payload still lies in the decoder's buffer: valid
// until the decoder is given more bytes. Lets the receiver copy each payload
// once, straight into its reassembly buffer.
struct MuxFrameView {
    std::uint8_t channel = 0;
    bool last = false;
    ByteView payload;
};

// A complete reassembled message of one channel.
struct MuxMessage {
    std::uint8_t channel = 0;
    Bytes bytes;
    friend bool operator==(const MuxMessage&, const MuxMessage&) = default;
};

struct MuxError {
    enum class Kind {
        InvalidChannel,   // arg: the channel byte
        FrameTooLong,     // arg: the length field
        BadFlags,         // arg: the flag byte
        ChannelNotOpen,   // arg: the channel
        WindowExceeded,   // arg: the channel
        BadControl,       // no arg
        MessageTooLong,   // arg: the channel
    };
    Kind kind = Kind::BadControl;
    std::uint32_t arg = 0;

    std::string display() const;
    friend bool operator==(const MuxError&, const MuxError&) = default;
};

// The messages of channel 255.
struct MuxCredit {
    std::uint8_t channel = 0;
    std::uint32_t amount = 0;
    friend bool operator==(const MuxCredit&, const MuxCredit&) = default;
};
struct MuxPing {
    Bytes payload;
    friend bool operator==(const MuxPing&, const MuxPing&) = default;
};
struct MuxPong {
    Bytes payload;
    friend bool operator==(const MuxPong&, const MuxPong&) = default;
};
using MuxControl = std::variant<MuxCredit, MuxPing, MuxPong>;

// Credit: [1][channel][amount u32], exactly 6 bytes, for a valid channel.
// Ping: [2][payload of 0 to 64 bytes]; pong: [3][the ping's payload].
// Anything else is BadControl.
std::expected<MuxControl, MuxError> parse_mux_control(ByteView message);
// The channel-255 message of a control value (a pong is built from the
// ping's payload: encode_mux_control(MuxPong{ping.payload})).
Bytes encode_mux_control(const MuxControl& control);

// Appends the 4-byte header and the payload. A payload over max_payload
// stops the program.
void encode_mux_frame(const MuxFrame& frame, Bytes& out);
void encode_mux_frame_view(const MuxFrameView& frame, Bytes& out);

// The sending half: one FIFO of whole messages per channel, framed in place.
class MuxSender {
public:
    std::size_t max_frame() const { return max_frame_; }
    std::uint32_t credit(std::uint8_t channel) const { return credit_[channel]; }
    // Messages queued on a channel, the one being framed included.
    std::size_t queued(std::uint8_t channel) const;

private:
    friend MuxSender new_mux_sender(std::size_t);
    friend void mux_enqueue(MuxSender&, std::uint8_t, Bytes);
    friend std::optional<MuxFrame> next_mux_frame(MuxSender&);
    friend bool append_next_mux_frame(MuxSender&, Bytes&);
    friend std::optional<MuxFrameView> take_mux_frame_view(MuxSender&, std::vector<Bytes>&);
    friend void mux_add_credit(MuxSender&, std::uint8_t, std::uint32_t);

    struct Outgoing {
        Bytes bytes;
        std::size_t offset = 0;  // first byte not yet framed
    };
    static constexpr std::size_t tier_count = 5;

    MuxSender() = default;
    bool ready(std::uint8_t channel) const;
    // Picks and charges the next frame and hands it to `use`; a message
    // framed to its end then goes to `done` (a no-op keeps nothing).
    template <typename Use, typename Done>
    bool take_frame(Use&& use, Done&& done);

    // One queue for each of the nine valid channels, in turn order.
    std::array<std::deque<Outgoing>, 9> queues_;
    std::array<std::uint32_t, 256> credit_{};
    std::size_t max_frame_ = max_payload;
    std::array<std::size_t, tier_count> cursors_{};
};

// max_frame is 1 to max_payload (anything else stops the program); every
// credit starts at mux_window.
MuxSender new_mux_sender(std::size_t max_frame);
// Queues one whole message. A channel that is not valid stops the program.
// No size check: a message on a credited channel must stay within
// mux_window and one on channel 0 within mux_control_message_cap.
void mux_enqueue(MuxSender& sender, std::uint8_t channel, Bytes message);
// The next frame to write, already charged against credit, or nothing when
// no channel may send now. Tiers are served strictly in order, the channels
// of a tier take turns: {255, 0, 1}, {2}, {3, 7}, {4, 5}, {6}. A channel is
// ready when its queue is not empty and it is uncredited, has credit, or its
// head message has nothing left to frame.
std::optional<MuxFrame> next_mux_frame(MuxSender& sender);
// The same step, with the frame encoded straight onto the end of `out`
// (header and payload, one copy of the payload); false when no channel may
// send now.
bool append_next_mux_frame(MuxSender& sender, Bytes& out);
// The same step without the copy, for a caller that copies the payload
// after releasing the lock that guards the sender: the view points into the
// queued message, and a message framed to its end is moved onto the end of
// `framed`. The view stays valid while `framed` keeps its bytes, and later
// enqueues do not move a queued message.
std::optional<MuxFrameView> take_mux_frame_view(MuxSender& sender, std::vector<Bytes>& framed);
// A credit message from the peer: adds to the channel's send credit
// (saturating).
void mux_add_credit(MuxSender& sender, std::uint8_t channel, std::uint32_t amount);

// The receiving half: reassembly, receive windows and returned credit.
class MuxReceiver {
public:
    std::uint32_t window(std::uint8_t channel) const { return window_[channel]; }
    std::uint32_t consumed(std::uint8_t channel) const { return consumed_[channel]; }
    std::size_t buffered(std::uint8_t channel) const { return buffers_[channel].size(); }

private:
    friend MuxReceiver new_mux_receiver();
    friend std::expected<std::optional<MuxMessage>, MuxError> mux_receive(MuxReceiver&, MuxFrame);
    friend std::expected<std::optional<MuxMessage>, MuxError> mux_receive_view(MuxReceiver&, const MuxFrameView&);
    friend std::optional<MuxFrame> mux_credit(MuxReceiver&, std::uint8_t, std::size_t);

    MuxReceiver() = default;

    std::array<Bytes, 256> buffers_;
    std::array<std::uint32_t, 256> window_{};
    std::array<std::uint32_t, 256> consumed_{};
    // Size of the last multi-frame message of each channel: the next one is
    // usually alike, so its buffer is reserved once instead of regrown.
    std::array<std::size_t, 256> last_size_{};
};

MuxReceiver new_mux_receiver();
// Adds one decoded frame: a complete message, nothing yet, or WindowExceeded
// (credited channel) / MessageTooLong (channel 0 or 255). On an error the
// frame is dropped and the receiver is unchanged.
std::expected<std::optional<MuxMessage>, MuxError> mux_receive(MuxReceiver& receiver, MuxFrame frame);
// The same for a frame still in the decoder: its payload is copied once,
// straight into the message.
std::expected<std::optional<MuxMessage>, MuxError> mux_receive_view(MuxReceiver& receiver, const MuxFrameView& frame);
// Records n consumed bytes of a delivered message. Once more than 16383
// bytes of a credited channel are consumed, returns the whole count as a
// credit message in a last frame of channel 255 and reopens the window by
// that much. Channels 0 and 255 never take part.
std::optional<MuxFrame> mux_credit(MuxReceiver& receiver, std::uint8_t channel, std::size_t n);

// Received plaintext not yet cut into frames. While session_open is false
// only channels 0 and 255 are accepted.
class MuxDecoder {
public:
    MuxDecoder() = default;
    explicit MuxDecoder(ByteView leftover) { append(leftover); }

    bool session_open = false;

    void append(ByteView plaintext);
    // The buffer new plaintext is appended to, for a reader that decrypts
    // straight into it. Only appending is allowed; frame views handed out
    // earlier are no longer valid afterwards.
    Bytes& input();
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    friend std::expected<std::optional<MuxFrameView>, MuxError> decode_mux_frame_view(MuxDecoder&);
    void compact();

    Bytes buffer_;
    std::size_t start_ = 0;  // bytes at the front already cut into frames
};

// The frame at the front of the buffer, which it removes; nothing when more
// bytes are needed; or InvalidChannel, BadFlags, FrameTooLong, ChannelNotOpen
// (checked in that order as soon as the header is there, before the payload
// has arrived), leaving the buffer as it was.
std::expected<std::optional<MuxFrame>, MuxError> decode_mux_frame(MuxDecoder& decoder);
// The same step without copying the payload out: the view points into the
// decoder's buffer and is valid until the next append or input().
std::expected<std::optional<MuxFrameView>, MuxError> decode_mux_frame_view(MuxDecoder& decoder);

}  // namespace bv::net
