#include <bv/lan/nat_socket.hpp>

#include <bv/crypto/identity.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic/udp.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <unordered_map>

namespace bv::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

struct TransactionIdHash {
    std::size_t seed = 0;
    std::size_t operator()(const TransactionId& id) const noexcept {
        std::size_t h = seed ^ 0xcbf29ce484222325ull;
        for (auto b : id) h = (h ^ b) * 0x100000001b3ull;
        return h;
    }
};

TransactionIdHash fresh_hasher() {
    TransactionIdHash h;
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&h.seed), sizeof h.seed});
    return h;
}

}  // namespace

struct NatSocket::Shared {
    explicit Shared(std::shared_ptr<udp::socket> socket)
        : strand(socket->get_executor()), inner(std::move(socket)), transactions(16, fresh_hasher()) {}

    runtime::Executor strand;
    std::shared_ptr<udp::socket> inner;
    std::shared_ptr<session::quic::UdpReceiveLoop> loop;

    std::mutex handler_mutex;
    std::shared_ptr<const Handler> handler;

    mutable std::mutex transactions_mutex;
    std::unordered_map<TransactionId, runtime::OneShot<SocketAddress>::Sender, TransactionIdHash> transactions;

    struct ProbeWaiter {
        IpAddress peer;
        TransactionId id;
        runtime::OneShot<SocketAddress>::Sender slot;
    };
    struct Answering {
        std::uint64_t key;
        IpAddress peer;
        Timeline timeline;  // dropped after its first mark
    };
    std::mutex probe_mutex;  // also guards the answering list
    std::optional<ProbeWaiter> probe_waiter;
    std::vector<Answering> answering;
    std::uint64_t answer_keys = 0;

    void send_to(const SocketAddress& destination, base::ByteView bytes) const;

    void handle_segment(base::ByteView segment, const SocketAddress& raw_from);
    bool consume_stun(base::ByteView datagram, std::size_t stride, const SocketAddress& from);
    void deliver(base::ByteView datagram, const SocketAddress& from, const SocketAddress& local);
    std::optional<SocketAddress> local() const {
        boost::system::error_code ec;
        auto ep = inner->local_endpoint(ec);
        if (ec) return std::nullopt;
        return ep;
    }
};

void NatSocket::Shared::handle_segment(base::ByteView segment, const SocketAddress& raw_from) {
    if (segment.size() < stun_header_size) return;
    const SocketAddress from = canonical_address(raw_from);
    const auto type = stun_type(segment);
    const auto id = stun_transaction_id(segment);
    if (type == stun_binding_indication) {
        std::optional<ProbeWaiter> taken;
        bool answer = false;
        Timeline first;
        {
            std::lock_guard lock(probe_mutex);
            if (probe_waiter && probe_waiter->peer == from.address() && probe_waiter->id == id) {
                taken = std::move(probe_waiter);
                probe_waiter.reset();
            } else {
                for (auto& a : answering)
                    if (a.peer == from.address()) {
                        answer = true;
                        if (a.timeline) first = std::exchange(a.timeline, {});
                        break;
                    }
            }
        }
        if (taken) taken->slot.send(from);
        if (answer) {
            send_to(from, stun_header(stun_binding_indication, id));
            mark(first, [&] { return "answered " + std::to_string(from.port()); });
        }
        return;
    }
    if (type == stun_binding_success) {
        auto mapped = decode_mapped_address(segment);
        if (!mapped) return;
        std::optional<runtime::OneShot<SocketAddress>::Sender> slot;
        {
            std::lock_guard lock(transactions_mutex);
            auto it = transactions.find(id);
            if (it == transactions.end()) return;
            slot.emplace(std::move(it->second));
            transactions.erase(it);
        }
        slot->send(*mapped);
    }
}

bool NatSocket::Shared::consume_stun(base::ByteView datagram, std::size_t stride, const SocketAddress& from) {
    if (!is_stun(datagram)) return false;
    if (stride == 0) stride = 1;
    for (std::size_t at = 0; at < datagram.size(); at += stride)
        handle_segment(datagram.subspan(at, std::min(stride, datagram.size() - at)), from);
    return true;
}

void NatSocket::Shared::deliver(base::ByteView datagram, const SocketAddress& from, const SocketAddress& local) {
    // The receive loop hands over whole datagrams, one segment each.
    if (consume_stun(datagram, datagram.size(), from)) return;
    std::shared_ptr<const Handler> current;
    {
        std::lock_guard lock(handler_mutex);
        current = handler;
    }
    if (current && *current) (*current)(datagram, from, local);
}

// ---------------------------------------------------------------------------

std::string StunError::display() const {
    switch (kind) {
    case Kind::NoAnswer:
        return "no answer from the STUN server " + socket_address_text(server);
    case Kind::NoServer:
        return "no STUN server";
    case Kind::ResolverFailed:
        return "resolving a STUN server failed: " + detail;
    }
    return "no STUN server";
}

const std::vector<std::string>& default_stun_servers() {
    static const std::vector<std::string> servers{"stun.cloudflare.com:3478", "stun.l.google.com:19302"};
    return servers;
}

SocketResult<asio::ip::tcp::acceptor> bind_tcp_listener(runtime::Executor executor,
                                                        const asio::ip::tcp::endpoint& address) {
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (ec) return std::unexpected(std::error_code(ec));
    if (address.address().is_v6() && address.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return std::unexpected(std::error_code(ec));
    }
    acceptor.bind(address, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return std::unexpected(std::error_code(ec));
    return acceptor;
}

SocketResult<NatSocketPtr> NatSocket::create(udp::socket socket) {
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::unexpected(std::error_code(ec));
    // Moved onto a strand of its own: the receive loop and the close never
    // run at the same time.
    auto strand = asio::make_strand(socket.get_executor());
    auto inner = std::make_shared<udp::socket>(strand, local.protocol(), socket.release(ec));
    if (ec) return std::unexpected(std::error_code(ec));
    inner->non_blocking(true, ec);
    if (ec) return std::unexpected(std::error_code(ec));
    auto shared = std::make_shared<Shared>(std::move(inner));
    std::weak_ptr<Shared> weak = shared;
    shared->loop = session::quic::UdpReceiveLoop::start(
        shared->inner, [weak](base::ByteView datagram, const SocketAddress& from, const SocketAddress& to) {
            if (auto alive = weak.lock()) alive->deliver(datagram, from, to);
        });
    return std::make_shared<NatSocket>(std::move(shared));
}

NatSocket::NatSocket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

NatSocket::~NatSocket() {
    {
        std::lock_guard lock(shared_->handler_mutex);
        shared_->handler.reset();
    }
    shared_->loop->stop();
}

namespace {

asio::awaitable<void> close_loop(std::shared_ptr<session::quic::UdpReceiveLoop> loop) {
    loop->close_now();
    co_return;
}

}  // namespace

asio::awaitable<void> NatSocket::close() {
    set_handler({});
    // On the strand, where the receive loop uses the socket.
    auto closing = asio::co_spawn(shared_->strand, close_loop(shared_->loop), asio::use_awaitable);
    co_await std::move(closing);
}

udp::socket& NatSocket::socket() { return *shared_->inner; }

void NatSocket::set_handler(Handler handler) {
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(shared_->handler_mutex);
    shared_->handler = std::move(next);
}

void NatSocket::Shared::send_to(const SocketAddress& destination, base::ByteView bytes) const {
    const auto here = local();
    const SocketAddress to = here ? session::quic::to_socket_family(destination, *here) : destination;
    // Straight to the descriptor: several threads send at once, and a full
    // buffer only loses this datagram.
    (void)::sendto(inner->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(), socklen_t(to.size()));
}

void NatSocket::send_to(const SocketAddress& destination, base::ByteView bytes) { shared_->send_to(destination, bytes); }

std::uint16_t NatSocket::local_port() const {
    auto local = shared_->local();
    return local ? local->port() : 0;
}

bool NatSocket::can_reach(const SocketAddress& destination) const {
    if (destination.address().is_v4()) return true;
    auto local = shared_->local();
    return local && local->address().is_v6();
}

runtime::OneShot<SocketAddress>::Receiver NatSocket::expect_probe(const IpAddress& peer, const TransactionId& id) {
    auto [sender, receiver] = runtime::OneShot<SocketAddress>::make(shared_->strand);
    std::optional<Shared::ProbeWaiter> previous;
    {
        std::lock_guard lock(shared_->probe_mutex);
        previous = std::move(shared_->probe_waiter);
        shared_->probe_waiter.emplace(Shared::ProbeWaiter{canonical_address(peer), id, std::move(sender)});
    }
    return std::move(receiver);
}

void NatSocket::clear_probe() {
    std::optional<Shared::ProbeWaiter> previous;
    std::lock_guard lock(shared_->probe_mutex);
    previous = std::move(shared_->probe_waiter);
    shared_->probe_waiter.reset();
}

NatSocket::ProbeAnswers NatSocket::answer_probes(const IpAddress& peer, Timeline timeline) {
    std::lock_guard lock(shared_->probe_mutex);
    const auto key = ++shared_->answer_keys;
    shared_->answering.push_back(Shared::Answering{key, canonical_address(peer), std::move(timeline)});
    return ProbeAnswers(shared_, key);
}

NatSocket::ProbeAnswers::ProbeAnswers(ProbeAnswers&& other) noexcept
    : shared_(std::move(other.shared_)), key_(std::exchange(other.key_, 0)) {}

NatSocket::ProbeAnswers::~ProbeAnswers() {
    auto shared = shared_.lock();
    if (!shared || key_ == 0) return;
    Timeline dropped;  // a sink's captures go outside the lock
    std::lock_guard lock(shared->probe_mutex);
    auto& list = shared->answering;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.key == key_; });
    if (it != list.end()) {
        dropped = std::move(it->timeline);
        list.erase(it);
    }
}

std::size_t NatSocket::pending_transactions() const {
    std::lock_guard lock(shared_->transactions_mutex);
    return shared_->transactions.size();
}

bool NatSocket::consume_stun(base::ByteView datagram, std::size_t stride, const SocketAddress& from) {
    return shared_->consume_stun(datagram, stride, from);
}

std::string NatSocket::debug_text() const {
    auto local = shared_->local();
    std::string address = local ? socket_address_text(*local) : "unbound";
    return "NatSocket { inner: " + address + " }";
}

SocketResult<NatSocketPtr> bind_nat_socket_at(runtime::Executor executor, const SocketAddress& address) {
    auto socket = session::quic::bind_udp_socket(executor, address);
    if (!socket) return std::unexpected(std::error_code(socket.error()));
    return NatSocket::create(std::move(*socket));
}

SocketResult<NatSocketPtr> bind_nat_socket(runtime::Executor executor) {
    if (auto dual = bind_nat_socket_at(executor, SocketAddress(asio::ip::address_v6::any(), 0))) return dual;
    return bind_nat_socket_at(executor, SocketAddress(asio::ip::address_v4::any(), 0));
}

// ---------------------------------------------------------------------------

asio::awaitable<std::expected<SocketAddress, StunError>> stun_request(NatSocketPtr socket, SocketAddress server) {
    auto& shared = socket->shared();
    TransactionId id;
    crypto::random_bytes(id);
    auto [sender, receiver] = runtime::OneShot<SocketAddress>::make(shared.strand);
    {
        std::lock_guard lock(shared.transactions_mutex);
        shared.transactions.insert_or_assign(id, std::move(sender));
    }
    const auto request = stun_header(stun_binding_request, id);
    std::optional<SocketAddress> mapped;
    for (int attempt = 0; attempt < 3 && !mapped; ++attempt) {
        socket->send_to(server, request);
        auto answer = co_await runtime::with_timeout(500ms, receiver.receive());
        if (!answer) continue;   // 500 ms passed: send again
        if (!*answer) break;     // the slot was dropped without an answer
        mapped = **answer;
    }
    {
        std::optional<runtime::OneShot<SocketAddress>::Sender> dropped;
        std::lock_guard lock(shared.transactions_mutex);
        if (auto it = shared.transactions.find(id); it != shared.transactions.end()) {
            dropped.emplace(std::move(it->second));
            shared.transactions.erase(it);
        }
    }
    if (!mapped) co_return std::unexpected(StunError{StunError::Kind::NoAnswer, server, {}});
    co_return *mapped;
}

namespace {

// "host:port" or "[v6]:port" split in two; the port part may be a service name.
std::pair<std::string, std::string> split_host_port(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {text, ""};
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, text.substr(colon + 1)};
}

}  // namespace

namespace {

// Runs on the blocking pool. A plain coroutine rather than a lambda handed to
// run_blocking, whose captured state GCC 12 was seen to destroy twice.
asio::awaitable<SocketResult<std::vector<SocketAddress>>> resolve_blocking(std::string text) {
    auto [host, port] = split_host_port(text);
    asio::io_context context;
    udp::resolver resolver(context);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) co_return std::unexpected(std::error_code(ec));
    std::vector<SocketAddress> v4;
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) v4.push_back(entry.endpoint());
    co_return v4;
}

}  // namespace

asio::awaitable<SocketResult<std::vector<SocketAddress>>> resolve_ipv4(std::string host_and_port) {
    co_return co_await asio::co_spawn(runtime::shared_runtime().blocking_pool().get_executor(),
                                      resolve_blocking(std::move(host_and_port)), asio::use_awaitable);
}

asio::awaitable<std::expected<StunDiscovery, StunError>> stun_discover(NatSocketPtr socket,
                                                                      std::vector<std::string> servers) {
    struct First {
        IpAddress server_ip;
        SocketAddress mapped;
    };
    std::optional<First> first;
    bool hard_nat = false;
    StunError last{StunError::Kind::NoServer, {}, {}};
    for (const auto& name : servers) {
        SocketResult<std::vector<SocketAddress>> resolved;
        try {
            resolved = co_await resolve_ipv4(name);
        } catch (const std::exception& e) {
            co_return std::unexpected(StunError{StunError::Kind::ResolverFailed, {}, e.what()});
        }
        if (!resolved || resolved->empty()) continue;
        const SocketAddress server = resolved->front();
        // Two answers only count from two different server IPs.
        if (first && first->server_ip == server.address()) continue;
        auto mapped = co_await stun_request(socket, server);
        if (!mapped) {
            if (!first) last = mapped.error();
            continue;
        }
        if (!first) {
            first = First{server.address(), *mapped};
            continue;
        }
        hard_nat = *mapped != first->mapped;
        break;
    }
    if (!first) co_return std::unexpected(last);
    co_return StunDiscovery{first->mapped, hard_nat};
}

}  // namespace bv::lan
