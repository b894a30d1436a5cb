#pragma once
// What the controller ends of the two-process session tests share: the start
// input of a password login toward 127.0.0.1:<port>, the controller
// handshake as a driver role, and the input batches they send.

#include <bv/crypto/identity.hpp>
#include <bv/net/input_format.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/tcp_transport.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::session::testing {

// A login with `password` asking for permission 1, as the controller `name`.
inline ControllerStartInput peer_start_input(std::string name, std::uint16_t port, std::string_view password,
                                             std::optional<Bytes> agent_certificate, Bytes controller_certificate,
                                             Exporter exporter) {
    ControllerStartInput input;
    input.agent_certificate = std::move(agent_certificate);
    input.target_address = "127.0.0.1:" + std::to_string(port);
    input.settings.controller_name = std::move(name);
    input.settings.app_version = "1";
    input.settings.capabilities = {std::string(capability::input), std::string(capability::video_h264)};
    input.settings.requested_permissions = 1;
    input.session_id = Bytes(16);
    crypto::random_bytes(input.session_id);
    input.password = base::SecretBytes(base::as_bytes(password));
    input.controller_certificate = std::move(controller_certificate);
    input.exporter = std::move(exporter);
    input.stretch_elsewhere = blocking_pool_starter();
    return input;
}

// The controller's machine as the transports' handshake drivers run it.
inline HandshakeRole controller_role(std::shared_ptr<ControllerHandshake> machine) {
    auto summary = std::make_shared<SharedPeerSummary>();
    HandshakeRole role;
    role.message_step = [machine, summary](const std::optional<EnvelopeBody>& body, Instant now) {
        return feed_controller_handshake(*machine, body, now, *summary);
    };
    role.timeout_step = [machine, summary](Instant now) { return feed_controller_timeout(*machine, now, *summary); };
    role.prompt_answer = [](bool) { return ActionList{}; };
    return role;
}

// Batch number i: 1 + i % 20 pointer moves. Such batches always encode; an
// empty result would show up as a short count at the other end.
inline Bytes input_batch(std::uint32_t i) {
    std::vector<net::InputRecord> records;
    for (std::uint32_t k = 0; k < 1 + i % 20; ++k)
        records.push_back(net::InputRecord::move(std::uint16_t(i + k), std::uint16_t(i * 7 + k)));
    return net::encode_input_batch(records).value_or(Bytes{});
}

}  // namespace bv::session::testing
