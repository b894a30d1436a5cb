#pragma once
// Running a task on the shared runtime from a test thread, fresh device
// identities, and one QUIC connection between the endpoints of two
// NatSockets.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/nat_endpoint.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <optional>

namespace bv::lan::testing {

// The task on its own strand; through optional, since the future needs a
// default-constructible value.
template <typename T>
std::future<std::optional<T>> start(boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return boost::asio::co_spawn(runtime::shared_runtime().make_strand(), wrapped(std::move(task)),
                                 boost::asio::use_future);
}

template <typename T>
T block(boost::asio::awaitable<T> task) {
    return std::move(*start(std::move(task)).get());
}

inline crypto::TlsIdentity identity() {
    return *crypto::load_tls_identity(*crypto::generate_identity(), std::uint64_t(std::time(nullptr)));
}

// A server endpoint on `host`, a client endpoint on `controller` and the
// connection between them, established at both ends.
struct NatQuicPair {
    session::quic::Endpoint server;
    session::quic::Endpoint client;
    session::quic::Connection at_server;
    session::quic::Connection at_client;
};

// Nothing, with the failure added to the test, when any step fails.
inline std::optional<NatQuicPair> connect_nat_pair(const NatSocketPtr& host, const NatSocketPtr& controller,
                                                   const SocketAddress& host_address) {
    auto verifier = crypto::new_device_cert_verifier();
    auto server_tls = crypto::server_tls_config(identity(), verifier);
    auto client_tls = crypto::client_tls_config(identity(), verifier);
    if (!server_tls || !client_tls) {
        ADD_FAILURE() << "TLS settings";
        return std::nullopt;
    }
    auto server = endpoint_on_nat_socket(host, *server_tls);
    auto client = endpoint_on_nat_socket(controller, std::nullopt, *client_tls);
    if (!server || !client) {
        ADD_FAILURE() << "endpoints";
        return std::nullopt;
    }
    auto accepted = start(server->accept());
    auto connecting = client->connect(host_address);
    if (!connecting) {
        ADD_FAILURE() << connecting.error().display();
        return std::nullopt;
    }
    auto at_client = block(connecting->established());
    auto at_server = std::move(*accepted.get());
    if (!at_client || !at_server) {
        ADD_FAILURE() << (at_client ? at_server.error() : at_client.error()).display();
        return std::nullopt;
    }
    return NatQuicPair{std::move(*server), std::move(*client), std::move(*at_server), std::move(*at_client)};
}

}  // namespace bv::lan::testing
