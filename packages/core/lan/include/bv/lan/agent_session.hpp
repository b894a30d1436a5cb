#pragma once
// One admission task per connection the host agent takes in: the transport
// handshake, the protocol version and the controller's certificate, then the
// agent handshake through the transport's driver, ending either in an
// admitted session for the host service or in an Ended event with its code.

#include <bv/base/bytes.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/lan/address.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/handshake_actions.hpp>
#include <bv/session/host_services.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/session_slot.hpp>
#include <bv/session/stream_router.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace bv::lan {

struct AgentSetup;
class AgentShared;
class AgentEventSender;
class AdmissionPermit;

using session::ControllerPeer;
using session::PromptRequest;
using base::Bytes;

// The transport handshake (TLS over TCP) must be done within this.
inline constexpr std::chrono::seconds transport_handshake_limit{10};
// The controller opens the QUIC control stream within this.
inline constexpr std::chrono::seconds control_stream_open_limit{30};

// What the host service owns once a controller is admitted.
struct AdmittedSession {
    session::PeerSummary peer;  // as the handshake left it
    session::DirectSession session;
    SocketAddress address;
    session::SessionSlot slot;  // claimed; the host stays busy while it is held
    crypto::PublicKey key{};
    std::uint32_t permissions = 0;  // with which the session opened
};

// The controller behind a certificate: nothing without one or when it does
// not verify now; else its identity key, whether the host knows it and
// whether it is refused (always while refuse_all is set).
std::optional<ControllerPeer> check_peer(const AgentSetup& setup, const std::optional<Bytes>& certificate,
                                         bool refuse_all);

// What a transport driver runs as the agent's handshake: the machine, the
// session's slot handle on the agent's flag, and the summary the machine's
// action check publishes.
struct AgentHandshakeHolder {
    std::shared_ptr<session::AgentHandshake> machine;
    session::SessionSlot slot;
    session::SlotFlag flag;
    std::shared_ptr<session::SharedPeerSummary> summary;
};

// Every list the machine returns passes the action check (busy host, peer
// summary); the first message is refused as busy while another session
// holds the host.
session::HandshakeRole wrap_agent_handshake(AgentHandshakeHolder holder);

// What the person at the host is asked about, apart from the summary.
struct PromptContext {
    SocketAddress address;
    std::shared_ptr<session::SharedPeerSummary> summary;
    session::PromptFunction prompt;  // the host service's
    crypto::PublicKey key{};
    bool known = false;
};

// Asks the host service's prompt with the summary's name, account and
// permissions, the texts cleaned for display; its answer receiver.
session::PromptAnswer ask_person(const PromptContext& context);

// The driver's prompt hook over ask_person.
session::PromptHook prompt_call(PromptContext context);

// The admission of one QUIC connection from its arrival: its QUIC handshake
// is still running. Reports Ended or Admitted; the permit goes with the
// task.
boost::asio::awaitable<void> run_agent_session(session::quic::Incoming connection,
                                               std::shared_ptr<const AgentSetup> setup,
                                               std::shared_ptr<AgentShared> shared, session::SlotFlag session_flag,
                                               AgentEventSender events, AdmissionPermit permit);

// The admission of one accepted TCP connection; `address` already unmapped.
boost::asio::awaitable<void> run_agent_tcp_session(session::Socket stream, SocketAddress address,
                                                   std::shared_ptr<const AgentSetup> setup,
                                                   std::shared_ptr<AgentShared> shared,
                                                   session::SlotFlag session_flag, AgentEventSender events,
                                                   AdmissionPermit permit);

}  // namespace bv::lan
