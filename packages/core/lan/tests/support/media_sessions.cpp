#include "media_sessions.hpp"

#include "agent_host.hpp"
#include "controller_agent.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/tcp_transport.hpp>
#include <bv/session/token_bucket.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace bv::lan::testing {

namespace asio = boost::asio;
namespace quic = session::quic;

namespace {

template <typename T, typename E>
T must(std::expected<T, E> result, const char* what) {
    if (!result) {
        std::cerr << "session pair: " << what << " failed\n";
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The result of a task that must finish within 30 s.
template <typename T>
T wait(runtime::Runtime& rt, asio::awaitable<T> task, const char* what) {
    auto result = run_for(rt, std::move(task), std::chrono::seconds(30));
    if (!result) {
        std::cerr << "session pair: " << what << " took too long\n";
        std::abort();
    }
    return std::move(*result);
}

// The control stream's sending half and reader at one end.
session::DirectSession quic_end(quic::Connection connection, quic::BiStream control, runtime::Runtime& rt) {
    auto receiver = session::start_quic_pump(std::move(control.recv), connection, rt.executor());
    return session::DirectSession::from_quic(std::move(connection), std::move(control.send), std::move(receiver),
                                             session::control_bucket(std::chrono::steady_clock::now()),
                                             rt.executor());
}

session::DirectSession tcp_end(session::Socket socket, session::SharedTls tls, base::Bytes leftover) {
    net::MuxDecoder decoder(leftover);
    decoder.session_open = true;
    const auto now = std::chrono::steady_clock::now();
    auto pump = session::start_tcp_pump(session::TcpHandover{
        std::move(socket), std::move(tls), std::move(decoder), net::new_mux_receiver(),
        net::new_mux_sender(net::max_payload), session::ping_bucket(now), session::control_bucket(now), 0, {}});
    return session::DirectSession::from_tcp(std::make_unique<session::SessionPump>(std::move(pump)));
}

}  // namespace

SessionPair::SessionPair(runtime::Runtime& rt, Transport transport, Opening opening) {
    if (opening == Opening::Admitted)
        open_admitted(transport);
    else
        open_direct(rt, transport);
}

void SessionPair::open_admitted(Transport transport) {
    auto& rt = runtime::shared_runtime();
    agent_ = std::make_unique<agent_testing::Host>();
    folder_ = std::filesystem::temp_directory_path() /
              ("bv-media-" + std::to_string(::getpid()) + "-" + std::to_string(std::uintptr_t(this)));
    std::filesystem::create_directories(folder_);
    auto request = controller_request(folder_, socket_address_text(agent_->v4()));
    std::optional<DirectResult> result;
    if (transport == Transport::Quic) {
        // A client endpoint with the controller's identity.
        controller_socket_ = must(quic::PlainUdpSocket::bind(rt.executor(), {asio::ip::address_v4::loopback(), 0}),
                                  "bind");
        quic::EndpointConfig config{
            std::nullopt, must(crypto::client_tls_config(*request.identity, crypto::new_device_cert_verifier()), "TLS"),
            session::quic_transport_config(), {}};
        controller_endpoint_ = must(quic::Endpoint::create(controller_socket_, std::move(config)), "endpoint");
        auto connecting = must(controller_endpoint_->connect(agent_->v4()), "connect");
        auto connection = must(wait(rt, connecting.established(), "QUIC handshake"), "QUIC handshake");
        result = wait(rt, connect_quic(request, std::move(connection)), "connect_quic");
    } else {
        auto tls = agent_testing::tls_connect(agent_->v4(), *request.identity);
        if (!tls) std::abort();
        result = wait(rt, connect_tcp(request, std::move(tls->socket), std::move(tls->tls), std::move(tls->leftover)),
                      "connect_tcp");
    }
    if (!*result || !(*result)->opened() || !(*result)->session) {
        std::cerr << "session pair: the controller's session did not open\n";
        std::abort();
    }
    controller_.emplace(std::move(*(*result)->session));
    for (;;) {
        auto event = agent_->next_event();
        if (!event || event->get<AgentEvent::Ended>() || event->get<AgentEvent::TooManyStarts>()) {
            std::cerr << "session pair: the agent admitted nobody\n";
            std::abort();
        }
        if (auto* admitted = std::get_if<AgentEvent::Admitted>(&event->value)) {
            admitted_ = std::move(admitted->session);
            break;
        }
    }
    host_.emplace(std::move(admitted_->session));
}

void SessionPair::open_direct(runtime::Runtime& rt, Transport transport) {
    auto verifier = crypto::new_device_cert_verifier();
    if (transport == Transport::Quic) {
        const quic::Udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
        host_socket_ = must(quic::PlainUdpSocket::bind(rt.executor(), loopback), "bind");
        controller_socket_ = must(quic::PlainUdpSocket::bind(rt.executor(), loopback), "bind");
        quic::EndpointConfig host_config{must(crypto::server_tls_config(new_tls_identity(), verifier), "server TLS"),
                                         std::nullopt, session::quic_transport_config(), {}};
        quic::EndpointConfig controller_config{
            std::nullopt, must(crypto::client_tls_config(new_tls_identity(), verifier), "client TLS"),
            session::quic_transport_config(), {}};
        host_endpoint_ = must(quic::Endpoint::create(host_socket_, std::move(host_config)), "endpoint");
        controller_endpoint_ = must(quic::Endpoint::create(controller_socket_, std::move(controller_config)), "endpoint");

        auto accepting = [](quic::Endpoint endpoint) -> asio::awaitable<std::optional<quic::Connection>> {
            auto connection = co_await endpoint.accept();
            if (!connection) co_return std::nullopt;
            co_return std::move(*connection);
        }(*host_endpoint_);
        auto accepted = asio::co_spawn(rt.make_strand(), std::move(accepting), asio::use_future);
        auto connecting = must(controller_endpoint_->connect(
                                   quic::Udp::endpoint(asio::ip::address_v4::loopback(),
                                                       host_socket_->local_endpoint().port())),
                               "connect");
        auto controller_connection = must(wait(rt, connecting.established(), "handshake"), "handshake");
        auto host_connection = accepted.get();
        if (!host_connection) std::abort();

        // The controller's control stream, made visible by an empty message.
        auto control = must(wait(rt, controller_connection.open_bi(), "open control"), "open control");
        const std::array<std::uint8_t, 4> empty_message{};
        must(wait(rt, control.send.write_all(empty_message), "write control"), "write control");
        auto host_control = must(wait(rt, host_connection->accept_bi(), "accept control"), "accept control");
        controller_.emplace(quic_end(std::move(controller_connection), std::move(control), rt));
        host_.emplace(quic_end(std::move(*host_connection), std::move(host_control), rt));
        return;
    }

    auto server_tls = must(crypto::build_server_tls(must(crypto::server_tls_config(new_tls_identity(), verifier), "TLS")),
                           "server TLS");
    auto client_tls = must(crypto::build_client_tls(must(crypto::client_tls_config(new_tls_identity(), verifier), "TLS")),
                           "client TLS");
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    session::Socket client(rt.executor());
    client.connect(acceptor.local_endpoint());
    session::Socket server(rt.executor());
    acceptor.accept(server);
    server.set_option(asio::ip::tcp::no_delay(true));
    client.set_option(asio::ip::tcp::no_delay(true));
    auto server_done = asio::co_spawn(rt.make_strand(), session::drive_tls_handshake(server, server_tls), asio::use_future);
    auto client_leftover = must(wait(rt, session::drive_tls_handshake(client, client_tls), "TLS handshake"), "TLS handshake");
    auto server_leftover = must(server_done.get(), "TLS handshake");
    host_.emplace(tcp_end(std::move(server), std::move(server_tls), std::move(server_leftover)));
    controller_.emplace(tcp_end(std::move(client), std::move(client_tls), std::move(client_leftover)));
}

namespace {
void drop(std::optional<session::DirectSession>& end) {
    if (end && end->quic()) end->quic()->connection.close(0, "");
    end.reset();
}
}  // namespace

void SessionPair::drop_controller() { drop(controller_); }

std::unique_ptr<AdmittedSession> SessionPair::take_admitted() {
    if (!admitted_ || !host_) std::abort();
    admitted_->session = std::move(*host_);
    host_.reset();
    return std::move(admitted_);
}

SessionPair::~SessionPair() {
    drop(controller_);
    drop(host_);
    admitted_.reset();
    agent_.reset();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    for (auto* endpoint : {&host_endpoint_, &controller_endpoint_})
        if (*endpoint) (*endpoint)->shutdown(0);
    auto open_connections = [&] {
        std::size_t n = 0;
        for (auto* endpoint : {&host_endpoint_, &controller_endpoint_})
            if (*endpoint) n += (*endpoint)->connection_count();
        return n;
    };
    for (int i = 0; i < 500 && open_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

VideoFlows host_video_flows(runtime::Runtime& rt, session::DirectSession& host) {
    auto video = wait(rt, open_host_video(host, rt.executor()), "open video");
    if (!video) std::abort();
    auto cursor = wait(rt, open_host_cursor(host), "open cursor");
    if (!cursor) std::abort();
    return VideoFlows{std::move(video->video), std::move(*cursor), std::move(video->feedback)};
}

ControllerVideo controller_video(runtime::Runtime& rt, session::DirectSession& controller) {
    auto video = must(wait(rt, take_video_stream(controller), "video stream"), "video stream");
    auto cursor = must(wait(rt, take_cursor_stream(controller), "cursor stream"), "cursor stream");
    return ControllerVideo{std::move(video.chunks), std::move(video.feedback), std::move(cursor)};
}

std::optional<base::Bytes> read_pointer_bytes(runtime::Runtime& rt, FlowIncoming& cursor) {
    auto read = read_pointer_message(cursor);
    auto got = run_for(rt, std::move(read), std::chrono::seconds(20));
    if (!got) return std::nullopt;
    return std::move(*got);
}

FlowSender controller_input(runtime::Runtime& rt, session::DirectSession& controller) {
    return must(wait(rt, open_input_stream(controller), "open input"), "open input");
}

HostInput::HostInput(runtime::Runtime& rt, session::DirectSession& host)
    : rt_(rt), source_(session::take_input_streams(host)) {
    if (!source_) std::abort();
}

std::optional<base::Bytes> HostInput::next(std::chrono::seconds limit) {
    if (auto* channel = std::get_if<session::PumpListener>(&*source_)) {
        auto message = run_for(rt_, channel->receive(), limit);
        if (!message) return std::nullopt;
        return std::move(*message);
    }
    if (!stream_) {
        auto stream = run_for(rt_, std::get<session::StreamListener>(*source_).receive(), limit);
        if (!stream || !*stream) return std::nullopt;
        stream_.emplace(std::move((*stream)->recv));
    }
    auto read = [](quic::RecvStream& in) -> asio::awaitable<std::optional<base::Bytes>> {
        std::array<std::uint8_t, 2> header{};
        if (!co_await in.read_exact(header)) co_return std::nullopt;
        base::Bytes batch(base::get_be<std::uint16_t>(base::ByteView(header)));
        if (!co_await in.read_exact(batch)) co_return std::nullopt;
        co_return batch;
    }(*stream_);
    auto batch = run_for(rt_, std::move(read), limit);
    if (!batch) return std::nullopt;
    return std::move(*batch);
}

}  // namespace bv::lan::testing
