// How much password logins hold up a streaming session that shares their
// runtime.
//
//   bv_session_login_stall_bench [rounds]     (default 3)
//
// Each run streams about 50 MB/s over TCP from a child process (the session
// pump at both ends, 61,453-byte messages on channel 3, sent at a steady
// pace) to this process, whose shared runtime receives it. In a "logins"
// run, 20 password logins run in this process meanwhile, agent and
// controller ends both on the same runtime, over loopback TCP with TLS: a
// real lockout file and pin store, real OPAQUE records; 8 one after another,
// then 3 groups of 4 at once. A "quiet" run streams the same without logins.
// Prints, per run, the largest gap between two received messages, and the
// difference between the two kinds: of the medians over the rounds, and of
// the worst rounds.

#include "support/controller_peer.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/heap.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace bv;
using namespace bv::session;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t message_size = 61453;
constexpr double stream_rate = 50e6;  // bytes per second
constexpr auto stream_time = std::chrono::seconds(6);
// Gaps are counted from this message on, past the connection's start.
constexpr std::uint64_t warm_up_messages = 100;
constexpr const char* password = "correct horse battery";

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "login_stall_bench: " << text << std::endl;
    std::_Exit(1);
}

template <typename T>
T must(crypto::Result<T> result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().display());
    return std::move(*result);
}

crypto::TlsIdentity new_identity() {
    return must(crypto::load_tls_identity(must(crypto::generate_identity(), "identity"), unix_now()), "certificate");
}

SharedTls server_tls(const crypto::TlsIdentity& identity) {
    return must(crypto::build_server_tls(must(crypto::server_tls_config(identity, crypto::new_device_cert_verifier()),
                                              "settings")),
                "tls");
}

SharedTls client_tls(const crypto::TlsIdentity& identity) {
    return must(crypto::build_client_tls(must(crypto::client_tls_config(identity, crypto::new_device_cert_verifier()),
                                              "settings")),
                "tls");
}

TcpHandover open_handover(Socket socket, SharedTls tls, Bytes leftover) {
    net::MuxDecoder decoder(leftover);
    decoder.session_open = true;
    const auto now = Clock::now();
    return TcpHandover{std::move(socket), std::move(tls), std::move(decoder), net::new_mux_receiver(),
                       net::new_mux_sender(net::max_payload), ping_bucket(now), control_bucket(now), 0, {}};
}

// --- the stream -------------------------------------------------------------

// The child process: sends at a steady pace from its main thread, as a
// video source would, for stream_time.
void stream_sender(int fd) {
    runtime::Runtime rt;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Socket socket(rt.executor(), asio::ip::tcp::v4(), fd);
    auto tls = server_tls(new_identity());
    auto leftover = rt.block_on(drive_tls_handshake(socket, tls));
    if (!leftover) fail("tls handshake: " + leftover.error().display());
    auto pump = start_tcp_pump(open_handover(std::move(socket), std::move(tls), std::move(*leftover)));
    const Bytes chunk(message_size, 0x5a);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(message_size) / stream_rate));
    const auto began = Clock::now();
    for (std::uint64_t i = 0; Clock::now() - began < stream_time; ++i) {
        std::this_thread::sleep_until(began + i * interval);
        if (!send_on_channel(pump, net::mux_channel_video, chunk)) fail("send refused");
    }
    rt.block_on(close_pump(pump));
}

struct Gap {
    std::atomic<std::int64_t> largest_ns{0};
    std::atomic<std::uint64_t> messages{0};
};

awaitable<void> receive_stream(PumpListener& video, Gap& gap) {
    Clock::time_point last{};
    for (;;) {
        auto message = co_await video.receive();
        if (!message) break;
        const auto now = Clock::now();
        const auto count = ++gap.messages;
        if (count > warm_up_messages) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
            if (ns > gap.largest_ns) gap.largest_ns = ns;
        }
        last = now;
    }
}

// --- the logins -------------------------------------------------------------

struct LoginWorld {
    std::filesystem::path folder;
    crypto::TlsIdentity agent = new_identity();
    std::shared_ptr<const crypto::PasswordRecords> records;
    std::shared_ptr<crypto::Lockout> lockout;
    std::shared_ptr<const crypto::PinStore> pins;
    std::vector<crypto::TlsIdentity> controllers;  // one per login at once, so none is busy
};

HandshakeRole agent_role(std::shared_ptr<AgentHandshake> machine) {
    struct Held {
        SlotFlag flag = new_slot_flag();
        SessionSlot slot = new_session_slot(flag);
        SharedPeerSummary summary;
    };
    auto held = std::make_shared<Held>();
    HandshakeRole role;
    role.message_step = [machine, held](const std::optional<EnvelopeBody>& body, Instant now) {
        return check_agent_actions(*machine, step_agent_handshake(*machine, body, now), held->slot, held->flag,
                                   held->summary);
    };
    role.timeout_step = [machine, held](Instant now) {
        return check_agent_actions(*machine, agent_handshake_timeout(*machine, now), held->slot, held->flag,
                                   held->summary);
    };
    role.prompt_answer = [machine, held](bool yes) {
        return check_agent_actions(*machine, answer_agent_prompt(*machine, yes), held->slot, held->flag,
                                   held->summary);
    };
    return role;
}

// The person at the host says yes at once.
PromptHook say_yes(asio::any_io_executor executor) {
    return [executor] {
        auto [sender, receiver] = runtime::OneShot<bool>::make(executor);
        sender.send(true);
        return std::move(receiver);
    };
}

awaitable<bool> one_login(const LoginWorld& world, const crypto::TlsIdentity& controller) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    Socket agent_socket(executor), controller_socket(executor);
    co_await (acceptor.async_accept(agent_socket, asio::use_awaitable) &&
              controller_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
    agent_socket.set_option(asio::ip::tcp::no_delay(true));
    controller_socket.set_option(asio::ip::tcp::no_delay(true));

    auto agent_tls = server_tls(world.agent);
    auto controller_tls = client_tls(controller);
    auto [agent_left, controller_left] = co_await (drive_tls_handshake(agent_socket, agent_tls) &&
                                                   drive_tls_handshake(controller_socket, controller_tls));
    if (!agent_left || !controller_left) co_return false;

    ControllerPeer peer;
    peer.certificate = tcp_peer_certificate(agent_tls).value_or(Bytes{});
    peer.identity_key = controller.identity.public_key();
    peer.known = true;
    AgentConfig config;
    config.agent_name = "bench host";
    config.allowed_permissions = permission_mask;
    auto agent_machine = std::make_shared<AgentHandshake>(
        new_agent_handshake(std::move(config), world.records, world.lockout, std::move(peer),
                            world.agent.certificate, 1, box_tls_connection(agent_tls), Clock::now()));

    auto input = testing::peer_start_input("bench controller", acceptor.local_endpoint().port(), password,
                                         tcp_peer_certificate(controller_tls), controller.certificate,
                                         box_tls_connection(controller_tls));
    input.pins = world.pins;
    // The start reads the pin store: off the workers, as the controller's
    // connection code runs it.
    auto begin = [input = std::move(input)]() mutable {
        return begin_controller_handshake(std::move(input), Clock::now(), unix_now());
    };
    auto start = co_await runtime::run_blocking(std::move(begin));
    if (!start) co_return false;
    auto controller_machine = std::make_shared<ControllerHandshake>(std::move(start->machine));

    auto agent_run = handshake_tcp(std::move(agent_socket), agent_tls, std::move(*agent_left),
                                   agent_role(agent_machine), {}, say_yes(executor));
    auto controller_run = handshake_tcp(std::move(controller_socket), controller_tls, std::move(*controller_left),
                                        testing::controller_role(controller_machine), std::move(start->actions));
    auto [agent_end, controller_end] = co_await (std::move(agent_run) && std::move(controller_run));
    const bool opened =
        std::holds_alternative<TcpHandover>(agent_end) && std::holds_alternative<TcpHandover>(controller_end);
    if (!opened) {
        auto code = [](const TcpOutcome& o) { return o.index() == 0 ? int(std::get<TcpEnded>(o).code) : -1; };
        std::fprintf(stderr, "login ended: agent %d, controller %d\n", code(agent_end), code(controller_end));
        // Unavailable: the lockout store; say why.
        if (!crypto::peek_lockout(*world.lockout, crypto::LockoutKey::unknown()))
            std::fprintf(stderr, "lockout store %s unreadable\n", world.lockout->path().c_str());
    }
    co_return opened;
}

// 8 one after another, then 3 groups of 4 at once.
awaitable<int> run_logins(const LoginWorld& world) {
    using namespace asio::experimental::awaitable_operators;
    int opened = 0;
    for (int i = 0; i < 8; ++i) opened += co_await one_login(world, world.controllers[0]);
    for (int group = 0; group < 3; ++group) {
        auto [a, b, c, d] = co_await (one_login(world, world.controllers[0]) && one_login(world, world.controllers[1]) &&
                                      one_login(world, world.controllers[2]) && one_login(world, world.controllers[3]));
        opened += a + b + c + d;
    }
    co_return opened;
}

// --- one run ----------------------------------------------------------------

struct Figures {
    double largest_gap_ms = 0;
    std::uint64_t messages = 0;
    int logins = 0;
};

Figures run(LoginWorld* world) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const pid_t sender = fork();
    if (sender == 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        stream_sender(fd);
        std::_Exit(0);
    }
    ::close(listener);

    auto& rt = runtime::shared_runtime();
    Socket socket(rt.executor());
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), ntohs(address.sin_port)}, ec);
    if (ec) fail("connect: " + ec.message());
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto tls = client_tls(new_identity());
    auto leftover = rt.block_on(drive_tls_handshake(socket, tls));
    if (!leftover) fail("tls handshake: " + leftover.error().display());
    auto pump = start_tcp_pump(open_handover(std::move(socket), std::move(tls), std::move(*leftover)));
    auto video = pump.take_listener(net::mux_channel_video);
    Gap gap;
    auto receiving = asio::co_spawn(rt.make_strand(), receive_stream(*video, gap), asio::use_future);

    Figures figures;
    if (world) {
        while (gap.messages < warm_up_messages * 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        figures.logins = rt.block_on(run_logins(*world));
        std::fprintf(stderr, "fds %zu\n", (size_t)std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
    }
    int status = 0;
    waitpid(sender, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("sender failed");
    receiving.get();
    rt.block_on(close_pump(pump));
    figures.largest_gap_ms = double(gap.largest_ns) / 1e6;
    figures.messages = gap.messages;
    return figures;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // As the other session benches and peers do, so their figures compare.
    bv::runtime::keep_free_heap();
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
    LoginWorld world;
    std::string folder = (std::filesystem::temp_directory_path() / "belvantor-login-stall-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) fail("scratch folder");
    world.folder = folder;
    auto records = crypto::new_password_records(world.agent.identity.public_key());
    if (!crypto::opaque_register(records, crypto::password_slot_random, base::as_bytes(std::string_view(password))))
        fail("password");
    world.records = std::make_shared<const crypto::PasswordRecords>(std::move(records));
    world.lockout = crypto::new_lockout(world.folder / "lockout.txt", crypto::host_lockout_policy);
    world.pins = std::make_shared<const crypto::PinStore>(crypto::PinStore{world.folder / "pins.txt"});
    for (int i = 0; i < 4; ++i) world.controllers.push_back(new_identity());

    std::vector<double> quiet, busy;
    std::printf("run      largest gap   messages  logins opened\n");
    for (int round = 0; round < rounds; ++round) {
        const auto q = run(nullptr);
        std::printf("quiet    %8.2f ms  %9llu\n", q.largest_gap_ms, (unsigned long long)q.messages);
        const auto b = run(&world);
        std::printf("logins   %8.2f ms  %9llu  %6d\n", b.largest_gap_ms, (unsigned long long)b.messages, b.logins);
        if (b.logins != 20) fail("not every login opened");
        quiet.push_back(q.largest_gap_ms);
        busy.push_back(b.largest_gap_ms);
    }
    std::printf("median   quiet %.2f ms, logins %.2f ms, added %.2f ms\n", median(quiet), median(busy),
                median(busy) - median(quiet));
    // One stalled login in a round shows here even when the median hides it.
    const double worst_quiet = *std::ranges::max_element(quiet), worst_busy = *std::ranges::max_element(busy);
    std::printf("worst    quiet %.2f ms, logins %.2f ms, added %.2f ms\n", worst_quiet, worst_busy,
                worst_busy - worst_quiet);
    std::filesystem::remove_all(world.folder);
    return 0;
}
