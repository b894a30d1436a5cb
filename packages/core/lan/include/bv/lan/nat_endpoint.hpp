#pragma once
// A QUIC endpoint whose socket is a NatSocket: QUIC and NAT traversal share
// the port, and STUN never reaches the endpoint.

#include <bv/crypto/tls.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/session/quic/endpoint.hpp>

#include <optional>

namespace bv::lan {

// Server settings absent: the endpoint only makes client connections (with
// `client`, when given). The endpoint never greases the fixed bit, so none
// of its packets starts with a byte of 63 or less. `transport` applies to
// every connection of the endpoint.
session::quic::QuicResult<session::quic::Endpoint> endpoint_on_nat_socket(
    NatSocketPtr socket, std::optional<crypto::TlsConfig> server,
    std::optional<crypto::TlsConfig> client = std::nullopt, session::quic::TransportConfig transport = {});

}  // namespace bv::lan
