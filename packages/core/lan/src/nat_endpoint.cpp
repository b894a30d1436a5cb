#include <bv/lan/nat_endpoint.hpp>

namespace bv::lan {

session::quic::QuicResult<session::quic::Endpoint> endpoint_on_nat_socket(NatSocketPtr socket,
                                                                          std::optional<crypto::TlsConfig> server,
                                                                          std::optional<crypto::TlsConfig> client,
                                                                          session::quic::TransportConfig transport) {
    session::quic::EndpointConfig config;
    config.server = std::move(server);
    config.client = std::move(client);
    config.transport = transport;
    return session::quic::Endpoint::create(std::move(socket), std::move(config));
}

}  // namespace bv::lan
