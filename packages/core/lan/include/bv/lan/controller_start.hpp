#pragma once
// The controller's session start: once a transport to an agent exists, the
// protocol version check, the Hello with a fresh session id (and a grant
// bound to this connection when the controller service can fetch one), the
// certificate and pin check, and the handshake driver of the transport,
// ending in a running DirectSession or a definite failure.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/transport.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/direct_connect_error.hpp>
#include <bv/session/handshake_actions.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/stream_router.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bv::lan {

using base::ByteView;
using base::Bytes;
using session::DirectConnectError;

// Asks the server for a grant bound to this connection: (controller
// identity key, auth binding value, target partner id) -> the grant, or
// nothing on any failure.
using GrantSource = std::function<boost::asio::awaitable<std::optional<crypto::Signed>>(
    const crypto::PublicKey&, const crypto::BindingValue&, std::uint32_t)>;

inline constexpr std::chrono::seconds grant_wait_limit{10};
inline constexpr std::chrono::seconds control_stream_limit{30};

// What the controller service gives for one connection.
struct DirectRequest {
    session::HelloSettings settings;  // its grant is the preset grant
    std::string target_address;       // the pin key when the target partner id is 0
    base::SecretBytes password;
    std::optional<crypto::PublicKey> accepted_identity;
    std::shared_ptr<const crypto::PinStore> pins;
    std::optional<session::ServerBindingSummary> binding;
    std::shared_ptr<const crypto::TlsIdentity> identity;
    GrantSource grant_source;  // empty: no account token
    // How long prepare_hello waits for the grant source.
    std::chrono::milliseconds grant_limit = grant_wait_limit;
};

struct PreparedHello {
    Bytes session_id;  // 16 bytes
    session::HelloSettings settings;
};

// The result of a start that reached the handshake driver, or that ended at
// the version check or at the control stream's time limit.
struct DirectOutcome {
    enum class Kind : std::uint32_t { Opened = 0, Failed = 1 };

    session::ActionList actions;  // handed over by the driver
    session::PeerSummary peer;    // published at Open, empty otherwise
    Kind kind = Kind::Failed;
    std::uint32_t value = 0;  // Opened: the permissions; Failed: the ErrorCode
    std::optional<session::DirectSession> session;  // when opened
    Transport transport = Transport::Quic;
    std::optional<crypto::PublicKey> agent_key;  // once the driver has run
    session::PinCheck trust;                     // Unknown before the driver runs
    std::optional<SocketAddress> address;        // the agent's, once a transport reached it

    bool opened() const { return kind == Kind::Opened; }
};

using DirectResult = std::expected<DirectOutcome, DirectConnectError>;

// The fresh session id and the Hello settings of the request, whose grant is
// replaced by the grant source's answer when the target has a partner id,
// the agent presented a certificate and the request has a grant source.
boost::asio::awaitable<std::expected<PreparedHello, DirectConnectError>> prepare_hello(
    const DirectRequest& request, const session::Exporter& exporter, const std::optional<Bytes>& agent_certificate);

// The value that ties a grant to this connection; nothing when the export
// fails.
std::optional<crypto::BindingValue> compute_auth_binding(const session::Exporter& exporter,
                                                         std::uint32_t target_partner_id, ByteView session_id,
                                                         ByteView agent_certificate,
                                                         ByteView controller_certificate);

// The controller's handshake machine as a driver role; the summary is
// published when the session opens. The machine answers no prompt.
session::HandshakeRole controller_role(std::shared_ptr<session::ControllerHandshake> machine,
                                       std::shared_ptr<session::SharedPeerSummary> summary);

boost::asio::awaitable<DirectResult> connect_quic(const DirectRequest& request,
                                                  session::quic::Connection connection);

// `leftover`: the plaintext that came with the last TLS handshake messages.
boost::asio::awaitable<DirectResult> connect_tcp(const DirectRequest& request, session::Socket socket,
                                                 session::SharedTls tls, Bytes leftover);

}  // namespace bv::lan
