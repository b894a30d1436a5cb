#include <bv/lan/agent.hpp>

#include "support/agent_host.hpp"

#include <bv/runtime/timeout.hpp>

#include <deque>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace bv::lan {
namespace {

using namespace agent_testing;
namespace ip = boost::asio::ip;

AgentSetup minimal_setup() {
    AgentSetup setup;
    setup.tls_identity = std::make_shared<const crypto::TlsIdentity>(testing::new_tls_identity());
    setup.trust_store = std::make_shared<session::MemoryTrustStore>();
    return setup;
}

SocketAddress loopback_v4(std::uint16_t port = 0) { return {ip::address_v4::loopback(), port}; }

// ---------------------------------------------------------------------------
// Binding.

TEST(StartAgent, NeitherQuicNorTcpIsNoListener) {
    auto agent = start_agent(rt().executor(), loopback_v4(), false, false, minimal_setup());
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().kind, AgentError::Kind::NoListener);
    EXPECT_EQ(agent.error().display(), "no listener asked for");
}

TEST(StartAgent, PortZeroOnTheAnyAddressGivesTcpThePortOfTheUdpSocket) {
    auto agent = start_agent(rt().executor(), SocketAddress(ip::address_v6::any(), 0), true, true, minimal_setup());
    ASSERT_TRUE(agent) << agent.error().display();
    ASSERT_TRUE(agent->nat_socket && agent->endpoint && agent->tcp_listener && agent->quic_server_settings);
    const auto port = agent->nat_socket->local_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(agent->tcp_listener->local_endpoint().port(), port);
    EXPECT_EQ(agent->local_addr.port(), port);
    EXPECT_EQ(agent->local_addr.address(), ip::address(ip::address_v6::any()));
    EXPECT_EQ(agent->admission_permits->capacity(), 8u);
    EXPECT_FALSE(session::slot_taken(agent->session_flag));
    EXPECT_FALSE(agent_config_snapshot(*agent->shared).refuse_all);
    agent->endpoint->shutdown(0);
}

TEST(StartAgent, QuicOnlyAndTcpOnlyHaveOnlyTheirListener) {
    auto quic = start_agent(rt().executor(), loopback_v4(), true, false, minimal_setup());
    ASSERT_TRUE(quic) << quic.error().display();
    EXPECT_FALSE(quic->tcp_listener);
    ASSERT_TRUE(quic->endpoint && quic->nat_socket);
    EXPECT_EQ(quic->local_addr, quic->endpoint->local_address());
    EXPECT_TRUE(agent_handle(*quic));
    quic->endpoint->shutdown(0);

    auto tcp = start_agent(rt().executor(), loopback_v4(), false, true, minimal_setup());
    ASSERT_TRUE(tcp) << tcp.error().display();
    ASSERT_TRUE(tcp->tcp_listener);
    EXPECT_FALSE(tcp->endpoint || tcp->nat_socket || tcp->quic_server_settings);
    EXPECT_EQ(tcp->local_addr.port(), tcp->tcp_listener->local_endpoint().port());
    EXPECT_FALSE(agent_handle(*tcp));
}

TEST(StartAgent, ATakenFixedPortFailsWithSocketAtOnce) {
    // A port taken for UDP, and one taken for TCP only.
    auto udp_owner = bind_nat_socket_at(rt().executor(), loopback_v4());
    ASSERT_TRUE(udp_owner);
    auto tcp_owner = bind_tcp_listener(rt().executor(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ASSERT_TRUE(tcp_owner);
    const struct {
        std::uint16_t port;
        bool quic, tcp;
    } cases[] = {
        {(*udp_owner)->local_port(), true, false},
        {(*udp_owner)->local_port(), true, true},
        {tcp_owner->local_endpoint().port(), false, true},
        {tcp_owner->local_endpoint().port(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + (c.quic ? " quic" : "") + (c.tcp ? " tcp" : ""));
        auto agent = start_agent(rt().executor(), loopback_v4(c.port), c.quic, c.tcp, minimal_setup());
        ASSERT_FALSE(agent);
        EXPECT_EQ(agent.error().kind, AgentError::Kind::Socket);
        EXPECT_EQ(agent.error().error, std::errc::address_in_use);
        EXPECT_EQ(agent.error().display(), "socket: " + agent.error().error.message());
    }
}

TEST(StartAgent, OnlyATakenPortZeroIsRetriedOnRandomPortsAtMostThirtyTimes) {
    const AgentError in_use{AgentError::Kind::Socket, {}, std::make_error_code(std::errc::address_in_use)};
    const AgentError denied{AgentError::Kind::Socket, {}, std::make_error_code(std::errc::permission_denied)};
    const AgentError unreachable{AgentError::Kind::Socket, {}, std::make_error_code(std::errc::address_not_available)};
    const AgentError tls{AgentError::Kind::Tls, "key refused", {}};
    const struct {
        const char* name;
        std::uint16_t port;
        AgentError error;
        int failures;  // before success; -1: every attempt fails
        int attempts;
        bool ok;
    } cases[] = {
        {"in use, always", 0, in_use, -1, 31, false},
        {"denied twice", 0, denied, 2, 3, true},
        {"in use thirty times", 0, in_use, 30, 31, true},
        {"fixed port in use", 47810, in_use, -1, 1, false},
        {"other socket error", 0, unreachable, -1, 1, false},
        {"TLS settings", 0, tls, -1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> ports;
        auto result = bind_with_retries(
            c.port,
            [&](std::uint16_t port) -> std::expected<Agent, AgentError> {
                ports.push_back(port);
                if (c.failures < 0 || static_cast<int>(ports.size()) <= c.failures) return std::unexpected(c.error);
                return Agent{};
            },
            [next = std::uint16_t(50000)]() mutable { return next++; });
        EXPECT_EQ(result.has_value(), c.ok);
        if (!result) {
            EXPECT_EQ(result.error(), c.error);
        }
        ASSERT_EQ(static_cast<int>(ports.size()), c.attempts);
        EXPECT_EQ(ports.front(), c.port);
        for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_EQ(ports[i], 50000 + i - 1);
    }
}

TEST(StartAgent, RandomPortsHaveTheTwoTopBitsSet) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const auto port = random_agent_port();
        ASSERT_GE(port, 49152);
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 100u);
}

// ---------------------------------------------------------------------------
// Arrivals.

struct ArrivalCase {
    const char* name;
    Transport transport;
    bool v6;
};

class Arrivals : public ::testing::TestWithParam<ArrivalCase> {};

// Over IPv4 and IPv6 loopback, a [::] agent reports the plain address; the
// connection ending before its Hello frees its place.
TEST_P(Arrivals, ReportTheControllerWithItsPlainAddress) {
    const auto& c = GetParam();
    Host host;
    const auto target = c.v6 ? host.v6() : host.v4();
    const auto expected_ip = target.address();

    std::optional<QuicClient> client;
    std::optional<quic::Connection> connection;
    std::optional<session::Socket> stream;
    std::uint16_t client_port = 0;
    if (c.transport == Transport::Quic) {
        client.emplace();
        auto connected = client->connect(target);
        ASSERT_TRUE(connected) << connected.error().display();
        connection.emplace(std::move(*connected));
    } else {
        stream.emplace(tcp_connect(target));
        client_port = stream->local_endpoint().port();
    }

    auto arrived = host.next_event();
    ASSERT_TRUE(arrived);
    const auto* a = arrived->get<AgentEvent::Arrived>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->transport, c.transport);
    EXPECT_EQ(a->address.address(), expected_ip);
    EXPECT_EQ(a->address.address().is_v4(), !c.v6);
    if (client_port != 0) {
        EXPECT_EQ(a->address.port(), client_port);
    }
    EXPECT_EQ(host.permits().in_use(), 1u);

    if (connection) connection->close(0, "");
    if (stream) stream->close();
    auto ended = host.next_event();
    ASSERT_TRUE(ended);
    const auto* e = ended->get<AgentEvent::Ended>();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (AgentEvent::Ended{a->address, 1, c.transport}));
    EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(LoopbackBothFamilies, Arrivals,
                         ::testing::Values(ArrivalCase{"QuicV4", Transport::Quic, false},
                                           ArrivalCase{"QuicV6", Transport::Quic, true},
                                           ArrivalCase{"TcpV4", Transport::Tcp, false},
                                           ArrivalCase{"TcpV6", Transport::Tcp, true}),
                         [](const auto& info) { return std::string(info.param.name); });

ip::address loopback_host(unsigned last) { return ip::make_address_v4("127.0.0." + std::to_string(last)); }

TEST(AcceptLoop, TheNinthConnectionWhileEightAreInAdmissionIsTurnedAway) {
    Host host;
    // Eight whose transport handshake completed but that never go on, from
    // two addresses (one address may hold only half of the places).
    std::deque<QuicClient> quic_clients;  // they do not move
    for (int i = 0; i < 4; ++i) quic_clients.emplace_back(ClientTls{}, nullptr, loopback_host(1));
    std::vector<quic::Connection> waiting;
    std::vector<TlsClient> streams;
    for (auto& client : quic_clients) {
        auto connected = client.connect(host.v4());
        ASSERT_TRUE(connected) << connected.error().display();
        waiting.push_back(std::move(*connected));
    }
    for (int i = 0; i < 4; ++i) {
        auto client = tls_connect(host.v4(), testing::new_tls_identity(), {}, loopback_host(2));
        ASSERT_TRUE(client);
        streams.push_back(std::move(*client));
    }
    for (int i = 0; i < 8; ++i) {
        auto event = host.next_event();
        ASSERT_TRUE(event && event->get<AgentEvent::Arrived>());
    }
    EXPECT_EQ(host.permits().in_use(), 8u);
    // The clients' handshakes ended on their side; the agent may see the
    // last of them a little later, and a half-open place would be taken over.
    ASSERT_TRUE(eventually([&] { return host.permits().half_open() == 0; }));

    // A QUIC ninth is refused at the QUIC level.
    QuicClient ninth(ClientTls{}, nullptr, loopback_host(3));
    auto refused = ninth.connect(host.v4());
    const auto reason = end_of(refused);
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::Transport);
    EXPECT_TRUE(reason.by_peer);
    EXPECT_EQ(reason.code, 0x2u);  // CONNECTION_REFUSED
    auto turned = host.next_event();
    ASSERT_TRUE(turned);
    ASSERT_TRUE(turned->get<AgentEvent::TooManyStarts>());
    EXPECT_EQ(turned->get<AgentEvent::TooManyStarts>()->address.address(), loopback_host(3));

    // A TCP ninth is closed.
    auto tenth = tcp_connect(host.v4(), loopback_host(3));
    const auto tenth_port = tenth.local_endpoint().port();
    EXPECT_TRUE(tcp_closed_by_peer(tenth));
    turned = host.next_event();
    ASSERT_TRUE(turned);
    ASSERT_TRUE(turned->get<AgentEvent::TooManyStarts>());
    EXPECT_EQ(turned->get<AgentEvent::TooManyStarts>()->address, SocketAddress(loopback_host(3), tenth_port));
    EXPECT_EQ(host.permits().in_use(), 8u);

    // Their ends free every place.
    for (auto& c : waiting) c.close(0, "");
    for (auto& s : streams) s.socket.close();
    for (int i = 0; i < 8; ++i) {
        auto event = host.next_event();
        ASSERT_TRUE(event);
        ASSERT_TRUE(event->get<AgentEvent::Ended>());
    }
    EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));

    auto again = tcp_connect(host.v4());
    auto event = host.next_event();
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->get<AgentEvent::Arrived>());
}

// One address holds at most half of the places, whatever the transport.
TEST(AcceptLoop, OneAddressTakesAtMostHalfOfThePlaces) {
    Host host;
    std::vector<session::Socket> idle;
    for (std::size_t i = 0; i < admission_per_address_limit; ++i) {
        idle.push_back(tcp_connect(host.v4(), loopback_host(4)));
        auto event = host.next_event();
        ASSERT_TRUE(event && event->get<AgentEvent::Arrived>());
    }
    QuicClient over(ClientTls{}, nullptr, loopback_host(4));
    auto refused = over.connect(host.v4());
    EXPECT_EQ(end_of(refused).code, 0x2u);  // CONNECTION_REFUSED
    auto turned = host.next_event();
    ASSERT_TRUE(turned && turned->get<AgentEvent::TooManyStarts>());
    EXPECT_EQ(turned->get<AgentEvent::TooManyStarts>()->address.address(), loopback_host(4));

    // Another address still gets in.
    QuicClient other(ClientTls{}, nullptr, loopback_host(5));
    auto connected = other.connect(host.v4());
    ASSERT_TRUE(connected) << connected.error().display();
    auto arrived = host.next_event();
    ASSERT_TRUE(arrived && arrived->get<AgentEvent::Arrived>());
    EXPECT_EQ(arrived->get<AgentEvent::Arrived>()->address.address(), loopback_host(5));
    connected->close(0, "");
}

// With every place out, a newcomer takes over the oldest place whose
// transport handshake is still running; that one ends with code 1.
TEST(AcceptLoop, ANewcomerTakesTheOldestStalledPlaceWhenAllAreOut) {
    Host host;
    std::vector<session::Socket> idle;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < admission_limit; ++i) {
        idle.push_back(tcp_connect(host.v4(), loopback_host(static_cast<unsigned>(6 + i / 4))));
        ports.push_back(idle.back().local_endpoint().port());
        auto event = host.next_event();
        ASSERT_TRUE(event && event->get<AgentEvent::Arrived>());
    }
    EXPECT_EQ(host.permits().in_use(), admission_limit);

    QuicClient newcomer(ClientTls{}, nullptr, loopback_host(8));
    auto connected = newcomer.connect(host.v4());
    ASSERT_TRUE(connected) << connected.error().display();
    std::optional<SocketAddress> arrived, ended;
    for (int i = 0; i < 2; ++i) {
        auto event = host.next_event();
        ASSERT_TRUE(event);
        if (auto* a = event->get<AgentEvent::Arrived>()) arrived = a->address;
        if (auto* e = event->get<AgentEvent::Ended>()) {
            EXPECT_EQ(e->code, 1u);
            EXPECT_EQ(e->transport, Transport::Tcp);
            ended = e->address;
        }
    }
    ASSERT_TRUE(arrived && ended);
    EXPECT_EQ(arrived->address(), loopback_host(8));
    EXPECT_EQ(*ended, SocketAddress(loopback_host(6), ports.front()));
    EXPECT_TRUE(tcp_closed_by_peer(idle.front()));
    EXPECT_EQ(host.permits().in_use(), admission_limit);
    connected->close(0, "");
}

// Admission that does not finish within the limit ends with code 1,
// whatever stage it stalls in.
TEST(AcceptLoop, AConnectionThatStallsIsDroppedAtTheAdmissionLimit) {
    HostOptions options;
    options.admission_timeout = 1s;
    Host host(options);

    // QUIC: a control stream that never carries a whole message.
    QuicClient client;
    auto connected = client.connect(host.v4());
    ASSERT_TRUE(connected) << connected.error().display();
    auto control = block(connected->open_bi());
    ASSERT_TRUE(control);
    const std::uint8_t partial[] = {0, 0};
    ASSERT_TRUE(block(control->send.write_all(partial)));
    // QUIC without any stream.
    QuicClient silent;
    auto silent_connection = silent.connect(host.v4());
    ASSERT_TRUE(silent_connection);
    // TCP: TLS done, no Hello.
    auto tls = tls_connect(host.v4(), testing::new_tls_identity());
    ASSERT_TRUE(tls);
    // TCP: no TLS at all.
    auto bare = tcp_connect(host.v4());

    std::map<Transport, int> ended;
    for (int seen = 0; seen < 8;) {
        auto event = host.next_event();
        ASSERT_TRUE(event);
        ++seen;
        if (const auto* e = event->get<AgentEvent::Ended>()) {
            EXPECT_EQ(e->code, 1u);
            ++ended[e->transport];
        } else {
            EXPECT_TRUE(event->get<AgentEvent::Arrived>());
        }
    }
    EXPECT_EQ(ended[Transport::Quic], 2);
    EXPECT_EQ(ended[Transport::Tcp], 2);
    for (auto* c : {&*connected, &*silent_connection}) {
        const auto reason = block(c->closed());
        EXPECT_EQ(reason.kind, quic::CloseReason::Kind::Application);
        EXPECT_EQ(reason.code, 1u);
    }
    EXPECT_TRUE(tcp_closed_by_peer(tls->socket));
    EXPECT_TRUE(tcp_closed_by_peer(bare));
    EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));
}

// ---------------------------------------------------------------------------
// Endpoints handed over after NAT probing.

TEST(HandOver, AHandedEndpointTakesAConnectionAndFailsOnceTheAgentStopped) {
    Host host;
    ASSERT_TRUE(host.handle());
    auto probed = bind_nat_socket_at(rt().executor(), loopback_v4());
    ASSERT_TRUE(probed);
    const auto probed_port = (*probed)->local_port();
    ASSERT_TRUE(hand_over_socket(*host.handle(), *probed));

    QuicClient client;
    auto connected = client.connect(loopback_v4(probed_port));
    ASSERT_TRUE(connected) << connected.error().display();
    auto event = host.next_event();
    ASSERT_TRUE(event);
    const auto* a = event->get<AgentEvent::Arrived>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->transport, Transport::Quic);
    EXPECT_EQ(a->address.address(), ip::address(ip::address_v4::loopback()));
    // It takes no second one.
    QuicClient second;
    EXPECT_FALSE(second.connect(loopback_v4(probed_port), 1s));

    auto handle = *host.handle();
    host.drop_events();
    ASSERT_TRUE(host.loop_ended());
    auto late = bind_nat_socket_at(rt().executor(), loopback_v4());
    ASSERT_TRUE(late);
    auto refused = hand_over_socket(handle, *late);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the agent has stopped");
}

// ---------------------------------------------------------------------------
// The live state and the event queue.

TEST(AgentShared, WritesAreSeenByTheNextSnapshot) {
    AgentConfig config;
    config.agent_name = "before";
    AgentShared shared(AgentLive{config, nullptr, false});
    auto records = std::make_shared<const crypto::PasswordRecords>(crypto::new_password_records(crypto::PublicKey{}));
    shared.update([&](AgentLive& live) {
        live.config.partner_id = 42;
        live.password_records = records;
        live.refuse_all = true;
    });
    const auto snapshot = agent_config_snapshot(shared);
    EXPECT_EQ(snapshot.config.agent_name, "before");
    EXPECT_EQ(snapshot.config.partner_id, 42u);
    EXPECT_EQ(snapshot.password_records, records);
    EXPECT_TRUE(snapshot.refuse_all);
}

TEST(AgentEvents, OffersAreDroppedWhenFullAndTheReceiverSeesTheLastSenderGo) {
    auto [sender, receiver] = make_agent_events(rt().executor(), 2);
    const SocketAddress from(ip::address_v4::loopback(), 7);
    EXPECT_TRUE(sender.offer(AgentEvent{AgentEvent::Arrived{from, Transport::Tcp}}));
    EXPECT_TRUE(sender.offer(AgentEvent{AgentEvent::TooManyStarts{from}}));
    EXPECT_FALSE(sender.offer(AgentEvent{AgentEvent::Arrived{from, Transport::Quic}}));
    {
        auto copy = sender;
        auto dropped = std::move(sender);
    }
    auto first = block(receiver.receive());
    ASSERT_TRUE(first && first->get<AgentEvent::Arrived>());
    auto second = block(receiver.receive());
    ASSERT_TRUE(second && second->get<AgentEvent::TooManyStarts>());
    EXPECT_FALSE(block(receiver.receive()));
}

TEST(AgentEvents, SendsFailAndTheGoneSignalFiresOnceTheReceiverIsDropped) {
    auto [sender, receiver] = make_agent_events(rt().executor(), 1);
    EXPECT_FALSE(sender.is_receiver_gone());
    auto gone = start_void(sender.receiver_gone());
    EXPECT_EQ(gone.wait_for(50ms), std::future_status::timeout);
    { auto dropped = std::move(receiver); }
    EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sender.is_receiver_gone());
    const SocketAddress from(ip::address_v4::loopback(), 7);
    EXPECT_FALSE(block(sender.send(AgentEvent{AgentEvent::TooManyStarts{from}})));
    EXPECT_FALSE(sender.offer(AgentEvent{AgentEvent::TooManyStarts{from}}));
}

}  // namespace
}  // namespace bv::lan
