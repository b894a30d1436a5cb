#pragma once
// A direct session over one TCP connection: TLS 1.3 with the device
// certificates of both ends, and inside the TLS stream the multiplexer.
// Here: moving bytes between the TLS state and the socket, the TLS facts the
// session handshake needs, and the driver that runs the session handshake
// of either end over channel 0 until the session opens or fails.
//
// The TLS state is shared (the exporter of the handshake and later both
// pump tasks reach it); every operation on it takes its mutex, and nobody
// holds that mutex while the socket is read or written.

#include <bv/crypto/tls.hpp>
#include <bv/net/mux.hpp>
#include <bv/session/control.hpp>
#include <bv/session/handshake_actions.hpp>
#include <bv/session/handshake_driver.hpp>
#include <bv/session/session_error.hpp>
#include <bv/session/token_bucket.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

namespace bv::session {

using Socket = boost::asio::ip::tcp::socket;
using boost::asio::awaitable;

class EpollSocket;

// The TLS connection of one TCP session behind the "tls mutex".
using SharedTls = crypto::SharedTlsConnection;

template <typename T>
using SessionResult = std::expected<T, SessionError>;

inline constexpr std::size_t tcp_read_size = 16384;
inline constexpr std::chrono::seconds tls_handshake_limit{30};
inline constexpr std::chrono::seconds tls_write_limit{10};
inline constexpr std::chrono::seconds tls_close_limit{2};

// Runs the TLS handshake on the socket, at most 30 s. Gives the plaintext
// that arrived together with the peer's last handshake messages.
awaitable<SessionResult<Bytes>> drive_tls_handshake(Socket& socket, const SharedTls& tls);

// Feeds received bytes to TLS and appends every plaintext byte to
// `plaintext`. True once the peer has sent its close_notify.
SessionResult<bool> tls_receive(const SharedTls& tls, ByteView received, Bytes& plaintext);

// Sends as much as the socket takes right now, without waiting; how much.
std::expected<std::size_t, boost::system::error_code> send_now(int fd, ByteView bytes);

// The writes below take the connection's asio socket during the handshake
// and the pump's socket (epoll_socket.hpp) once the session is open.

// Writes every pending TLS record to the socket.
awaitable<SessionResult<void>> flush_tls(Socket& socket, const SharedTls& tls);
awaitable<SessionResult<void>> flush_tls(EpollSocket& socket, const SharedTls& tls);

// Encrypts and writes the plaintext, at most 10 s.
awaitable<SessionResult<void>> write_tls_timed(Socket& socket, const SharedTls& tls, ByteView plaintext);
// The pump's, with the caller's record buffer (see write_tls_now).
awaitable<SessionResult<void>> write_tls_timed(EpollSocket& socket, const SharedTls& tls, ByteView plaintext,
                                               Bytes& records);

// What one pass of a TLS write without waiting left behind: records the
// socket did not take, then plaintext TLS did not accept.
struct TlsWriteRest {
    Bytes records;
    Bytes plaintext;
    bool accepted = false;  // TLS took some of the plaintext in that pass
    bool empty() const { return records.empty() && plaintext.empty(); }
};

// Encrypts the plaintext and sends it, together with every record TLS has
// pending, as far as the socket and TLS take it right now. `records` is the
// caller's buffer for the records, kept between calls so that a busy writer
// reuses its storage.
SessionResult<TlsWriteRest> write_tls_now(EpollSocket& socket, const SharedTls& tls, ByteView plaintext,
                                          Bytes& records);

// Writes what write_tls_now left, waiting on the socket, at most 10 s.
awaitable<SessionResult<void>> finish_tls_write(EpollSocket& socket, const SharedTls& tls, TlsWriteRest rest);

// Frames one control message on channel 0 and writes it together with every
// other ready frame. TooLarge when it encodes to more than 64 KiB.
awaitable<SessionResult<void>> send_envelope_tcp(net::MuxSender& sender, Socket& socket, const SharedTls& tls,
                                                 const Envelope& envelope);

// Frames everything ready in `sender` into one plaintext buffer.
Bytes collect_ready_frames(net::MuxSender& sender);

// close_notify, then the sending side shut down, as far as 2 s allow.
awaitable<void> close_tcp(Socket& socket, const SharedTls& tls);
awaitable<void> close_tcp(EpollSocket& socket, const SharedTls& tls);

// 32 bytes of keying material over the channel-binding record, or nothing
// (handshake not complete, or the TLS layer refuses).
std::optional<BindingValue> export_binding_tcp(const SharedTls& tls, const ChannelBinding& context);

// The exporter callable handed to the session handshake.
Exporter box_tls_connection(SharedTls tls);

std::expected<std::uint16_t, crypto::AlpnFailure> tcp_alpn_version(const SharedTls& tls, std::uint16_t minimum);

// DER of the first certificate the peer presented.
std::optional<Bytes> tcp_peer_certificate(const SharedTls& tls);

// ---------------------------------------------------------------------------
// One received handshake item.

struct IgnoredControl {
    friend bool operator==(IgnoredControl, IgnoredControl) = default;
};
struct NeedMoreBytes {
    friend bool operator==(NeedMoreBytes, NeedMoreBytes) = default;
};
// Anything the peer sent that ends the handshake as a protocol fault.
struct HandshakeFault {
    friend bool operator==(HandshakeFault, HandshakeFault) = default;
};
using HandshakeItem = std::variant<Envelope, net::MuxPing, IgnoredControl, NeedMoreBytes, HandshakeFault>;

HandshakeItem receive_handshake_tcp(net::MuxDecoder& decoder, net::MuxReceiver& receiver);

// fail_session with code 1.
ActionList fail_protocol();

// ---------------------------------------------------------------------------
// The handshake driver.

// Everything the session pump starts from.
struct TcpHandover {
    Socket socket;
    SharedTls tls;
    net::MuxDecoder decoder;  // session_open set, undecoded bytes kept
    net::MuxReceiver receiver;
    net::MuxSender sender;
    TokenBucket ping_bucket;
    TokenBucket control_bucket;  // new and full at the opening
    std::uint32_t permissions = 0;
    ActionList actions;  // collected for the owner, Open last
};

using TcpEnded = HandshakeEnded;

// Ended comes first so that an outcome can be default-built (asio needs it).
using TcpOutcome = std::variant<TcpEnded, TcpHandover>;

awaitable<TcpOutcome> handshake_tcp(Socket socket, SharedTls tls, Bytes leftover, HandshakeRole role,
                                    ActionList initial_actions, PromptHook prompt_hook = {});

}  // namespace bv::session
