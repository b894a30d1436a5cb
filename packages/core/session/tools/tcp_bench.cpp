// Bulk throughput of one TCP session over loopback against baselines.
//
//   bv_session_tcp_bench [megabytes [rounds | session | plain | inline | credited]]
//       (default 1000 MB, 5 rounds)
//
// Two processes each time, sender and receiver, TLS 1.3 with device
// certificates and the same cipher suite:
//   session: the session pump at both ends; the bytes go as 61,453-byte
//            messages on channel 3 with the multiplexer's credit;
//   plain:   the same TLS settings driven in a blocking loop over the
//            socket, no multiplexer and no pump;
//   inline:  plain, with each message made by the sending thread itself;
//   credited: plain, plus the multiplexer's credit exchange: a 6-byte
//            credit message back for each message, in one record per read,
//            and the sender waits once the 262,144-byte window is used up
//            (what the protocol itself costs beyond plain TLS).
// The producer makes each message as a buffer of its own, as a video
// encoder hands over each chunk. Except in the inline kind it is a thread of
// the sender's own that keeps at most 16 messages queued ahead of the
// sending, waiting 200 us at a time while the queue is full: the session's
// producer queues on the pump, the others' hands its messages to the
// sending thread through a queue. So plain has the session's process layout
// and pays alike for moving each message between threads; inline shows what
// that move costs.
// Each round runs session, plain and inline, and prints for each run MB/s
// (wall time from starting the two processes to the receiver's exit) and
// CPU seconds per GB (user plus system of each process, from its start to
// its exit); then the medians and, against each baseline, the median of the
// rounds' ratios with their spread. A kind's name in place of the rounds
// runs that kind once (for profiling).

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/heap.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace bv;
using namespace bv::session;

namespace {

constexpr std::size_t message_size = 61453;

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "tcp_bench: " << text << std::endl;
    std::_Exit(1);
}

template <typename T>
T must(crypto::Result<T> result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().display());
    return std::move(*result);
}

double cpu_seconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One end's TLS over an accepted or connected descriptor, handshake done.
struct End {
    Socket socket;
    SharedTls tls;
    Bytes leftover;
};

End tls_end(runtime::Runtime& rt, int fd, bool server) {
    auto identity = must(crypto::load_tls_identity(must(crypto::generate_identity(), "identity"), unix_now()),
                         "certificate");
    auto verifier = crypto::new_device_cert_verifier();
    auto tls = server ? must(crypto::build_server_tls(must(crypto::server_tls_config(identity, verifier), "settings")),
                             "tls")
                      : must(crypto::build_client_tls(must(crypto::client_tls_config(identity, verifier), "settings")),
                             "tls");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Socket socket(rt.executor(), asio::ip::tcp::v4(), fd);
    auto leftover = rt.block_on(drive_tls_handshake(socket, tls));
    if (!leftover) fail("tls handshake: " + leftover.error().display());
    return End{std::move(socket), std::move(tls), std::move(*leftover)};
}

TcpHandover open_handover(End end) {
    net::MuxDecoder decoder(end.leftover);
    decoder.session_open = true;
    const auto now = std::chrono::steady_clock::now();
    return TcpHandover{std::move(end.socket), std::move(end.tls), std::move(decoder), net::new_mux_receiver(),
                       net::new_mux_sender(net::max_payload), ping_bucket(now), control_bucket(now), 0, {}};
}

Bytes pattern(std::size_t n, std::uint64_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t((seed + i) * 2654435761u >> 24);
    return out;
}

Bytes next_message(const Bytes& chunk, std::uint64_t left) {
    return Bytes(chunk.begin(), chunk.begin() + std::min<std::uint64_t>(message_size, left));
}

constexpr std::size_t queued_ahead = 16;
constexpr auto producer_nap = std::chrono::microseconds(200);

// The producer of the baselines: makes `total` bytes of messages on a
// thread of its own and hands them to the sending thread, or, for the
// inline kind, makes each one when the sending thread asks for it.
class Producer {
public:
    Producer(std::uint64_t total, bool own_thread) : total_(total) {
        if (own_thread) thread_ = std::thread([this] { produce(); });
    }
    ~Producer() {
        if (thread_.joinable()) thread_.join();
    }

    // The next message, waiting for it; call only while bytes are left.
    Bytes next() {
        if (!thread_.joinable()) return make();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        Bytes message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

private:
    Bytes make() {
        Bytes message = next_message(chunk_, total_ - made_);
        made_ += message.size();
        return message;
    }
    void produce() {
        while (made_ < total_) {
            while (queued() >= queued_ahead) std::this_thread::sleep_for(producer_nap);
            Bytes message = make();
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(std::move(message));
            }
            ready_.notify_one();
        }
    }
    std::size_t queued() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    const Bytes chunk_ = pattern(message_size, 7);
    const std::uint64_t total_;
    std::uint64_t made_ = 0;  // the producing thread's
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Bytes> queue_;
    std::thread thread_;
};

// --- session ------------------------------------------------------------

// Runs on the process's main thread, outside the runtime, as the host's
// video source runs on a thread of its own: making each message is the
// producer's work and stays off the workers that run the pump.
void pump_send(SessionPump& pump, std::uint64_t total) {
    const Bytes chunk = pattern(message_size, 7);
    std::uint64_t sent = 0;
    while (sent < total) {
        for (;;) {
            std::size_t queued;
            {
                std::lock_guard lock(pump.shared()->sender_mutex);
                queued = pump.shared()->sender.queued(net::mux_channel_video);
            }
            if (queued < queued_ahead) break;
            std::this_thread::sleep_for(producer_nap);
        }
        Bytes message = next_message(chunk, total - sent);
        sent += message.size();
        if (!send_on_channel(pump, net::mux_channel_video, std::move(message))) fail("send refused");
    }
}

awaitable<std::uint64_t> pump_receive(PumpListener& video, std::uint64_t total) {
    std::uint64_t got = 0;
    while (got < total) {
        auto message = co_await video.receive();
        if (!message) break;
        got += message->size();
    }
    co_return got;
}

void session_sender(int fd, std::uint64_t total) {
    runtime::Runtime rt;
    auto pump = start_tcp_pump(open_handover(tls_end(rt, fd, true)));
    pump_send(pump, total);
    // The receiver closes once it has everything; wait for that.
    while (rt.block_on(recv_pump_message(pump))) {
    }
}

void session_receiver(int fd, std::uint64_t total) {
    runtime::Runtime rt;
    auto pump = start_tcp_pump(open_handover(tls_end(rt, fd, false)));
    auto video = pump.take_listener(net::mux_channel_video);
    const auto got = rt.block_on(pump_receive(*video, total));
    if (got != total) fail("received " + std::to_string(got) + " bytes");
    rt.block_on(close_pump(pump));
}

// --- plain TLS ------------------------------------------------------------

// The descriptor back in blocking mode (asio leaves it non-blocking).
int blocking_fd(End& end) {
    const int fd = end.socket.release();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) fail("send");
        bytes = bytes.subspan(std::size_t(n));
    }
}

// Encrypts `plaintext` and writes its records, blocking.
void send_records(End& end, int raw, ByteView plaintext) {
    Bytes records;
    {
        std::lock_guard lock(end.tls->mutex);
        if (end.tls->tls.write_plaintext(plaintext) != plaintext.size()) fail("tls write");
        records = end.tls->tls.take_pending_records();
    }
    write_all(raw, records);
}

// One read (flags as for recv) decrypted into `plaintext`, which is cleared
// first: false at the end of the stream or when nothing is there.
bool receive_records(End& end, int raw, Bytes& buffer, Bytes& plaintext, int flags = 0) {
    const auto n = ::recv(raw, buffer.data(), buffer.size(), flags);
    if (n <= 0) return false;
    plaintext.clear();
    if (!tls_receive(end.tls, ByteView(buffer.data(), std::size_t(n)), plaintext)) fail("tls receive");
    return true;
}

void send_plain(int fd, std::uint64_t total, bool handed) {
    runtime::Runtime rt;
    auto end = tls_end(rt, fd, true);
    const int raw = blocking_fd(end);
    Producer producer(total, handed);
    std::uint64_t sent = 0;
    while (sent < total) {
        const Bytes message = producer.next();
        send_records(end, raw, message);
        sent += message.size();
    }
    // Wait for the receiver to close.
    char byte;
    while (::recv(raw, &byte, 1, 0) > 0) {
    }
    ::close(raw);
}

void plain_sender(int fd, std::uint64_t total) { send_plain(fd, total, true); }
void inline_sender(int fd, std::uint64_t total) { send_plain(fd, total, false); }

void plain_receiver(int fd, std::uint64_t total) {
    runtime::Runtime rt;
    auto end = tls_end(rt, fd, false);
    const int raw = blocking_fd(end);
    std::uint64_t got = end.leftover.size();
    Bytes buffer(tcp_read_size);
    Bytes plaintext;
    while (got < total) {
        if (!receive_records(end, raw, buffer, plaintext)) fail("recv");
        got += plaintext.size();
    }
    ::close(raw);
}

// --- plain TLS with the multiplexer's credit exchange ----------------------

// What the protocol itself costs beyond plain TLS: the receiver returns
// credit for the messages of each read in a record, the sender waits for it
// once the 262,144-byte window is used up. Blocking loops, no framing.
constexpr std::size_t credit_message_size = 6;

void credited_sender(int fd, std::uint64_t total) {
    runtime::Runtime rt;
    auto end = tls_end(rt, fd, true);
    const int raw = blocking_fd(end);
    Producer producer(total, true);
    std::uint64_t sent = 0;
    std::int64_t credit = net::mux_window;
    Bytes buffer(65536);
    Bytes plaintext;
    // The sender counts credit messages, not their amounts.
    auto take_credit = [&](int flags) {
        if (!receive_records(end, raw, buffer, plaintext, flags)) return false;
        credit += std::int64_t(plaintext.size() / credit_message_size) * std::int64_t(message_size);
        return true;
    };
    while (sent < total) {
        while (take_credit(MSG_DONTWAIT)) {
        }
        const Bytes message = producer.next();
        while (credit < std::int64_t(message.size())) {
            if (!take_credit(0)) fail("recv");
        }
        send_records(end, raw, message);
        credit -= std::int64_t(message.size());
        sent += message.size();
    }
    while (take_credit(0)) {
    }
    ::close(raw);
}

void credited_receiver(int fd, std::uint64_t total) {
    runtime::Runtime rt;
    auto end = tls_end(rt, fd, false);
    const int raw = blocking_fd(end);
    std::uint64_t got = end.leftover.size();
    std::uint64_t owed = got;
    Bytes buffer(tcp_read_size);
    Bytes plaintext;
    Bytes credits;
    while (got < total) {
        if (!receive_records(end, raw, buffer, plaintext)) fail("recv");
        got += plaintext.size();
        owed += plaintext.size();
        credits.clear();
        for (; owed >= message_size; owed -= message_size) credits.resize(credits.size() + credit_message_size, 1);
        if (!credits.empty()) send_records(end, raw, credits);
    }
    ::close(raw);
}

// --- driver -----------------------------------------------------------------

struct Figures {
    double mb_per_s;
    double sender_cpu_per_gb;
    double receiver_cpu_per_gb;
    double cpu_per_gb() const { return sender_cpu_per_gb + receiver_cpu_per_gb; }
};

// Waits for one of the run's processes and counts its CPU time.
double reap(pid_t pid, const char* role) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) fail(std::string("wait for the ") + role);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(std::string(role) + " failed");
    return cpu_seconds(usage);
}

Figures run(void (*sender)(int, std::uint64_t), void (*receiver)(int, std::uint64_t), std::uint64_t total) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    const auto began = std::chrono::steady_clock::now();
    const pid_t receiver_pid = fork();
    if (receiver_pid == 0) {
        ::close(listener);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
        receiver(fd, total);
        std::_Exit(0);
    }
    const pid_t sender_pid = fork();
    if (sender_pid == 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        sender(fd, total);
        std::_Exit(0);
    }
    ::close(listener);
    const double receiver_cpu = reap(receiver_pid, "receiver");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double sender_cpu = reap(sender_pid, "sender");
    const double gb = double(total) / 1e9;
    return {double(total) / 1e6 / seconds, sender_cpu / gb, receiver_cpu / gb};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "<median>x (<lowest>-<highest>)"
std::string spread(const std::vector<double>& values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", median(values), *low, *high);
    return text;
}

void print_run(const char* label, const Figures& f) {
    std::printf("%-8s %8.1f MB/s  %6.2f CPU s/GB (sender %5.2f + receiver %5.2f)\n", label, f.mb_per_s,
                f.cpu_per_gb(), f.sender_cpu_per_gb, f.receiver_cpu_per_gb);
}

struct Kind {
    const char* name;
    void (*sender)(int, std::uint64_t);
    void (*receiver)(int, std::uint64_t);
};
constexpr Kind kinds[] = {{"session", &session_sender, &session_receiver},
                          {"plain", &plain_sender, &plain_receiver},
                          {"inline", &inline_sender, &plain_receiver},
                          {"credited", &credited_sender, &credited_receiver}};

// The figures of one kind over the pairs, and its ratios to the session's.
struct Series {
    std::vector<double> rate, cpu, session_rate_ratio, session_cpu_ratio;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1000;
    const std::uint64_t total = megabytes * 1'000'000;
    const std::string second = argc > 2 ? argv[2] : "5";
    // Every kind churns buffers of tens of kilobytes, as a session does; the
    // setting is inherited by every process forked below.
    runtime::keep_free_heap();

    for (const auto& kind : kinds) {
        if (second == kind.name) {
            print_run(kind.name, run(kind.sender, kind.receiver, total));
            return 0;
        }
    }
    const int pairs = std::stoi(second);
    if (pairs < 1) fail("usage: bv_session_tcp_bench [megabytes [pairs | session | plain | inline | credited]]");
    std::printf("TCP over loopback, %llu MB per run, messages of %zu bytes, %d rounds of session, plain and inline, "
                "each end its own process\n",
                (unsigned long long)megabytes, message_size, pairs);
    // The session and the two baselines, one run each per round.
    const Kind& session = kinds[0];
    const Kind* baselines[] = {&kinds[1], &kinds[2]};
    Series session_series;
    Series baseline_series[2];
    for (int pair = 1; pair <= pairs; ++pair) {
        std::printf("round %d\n", pair);
        const auto s = run(session.sender, session.receiver, total);
        print_run(session.name, s);
        session_series.rate.push_back(s.mb_per_s);
        session_series.cpu.push_back(s.cpu_per_gb());
        for (int b = 0; b < 2; ++b) {
            const auto f = run(baselines[b]->sender, baselines[b]->receiver, total);
            print_run(baselines[b]->name, f);
            auto& series = baseline_series[b];
            series.rate.push_back(f.mb_per_s);
            series.cpu.push_back(f.cpu_per_gb());
            series.session_rate_ratio.push_back(s.mb_per_s / f.mb_per_s);
            series.session_cpu_ratio.push_back(s.cpu_per_gb() / f.cpu_per_gb());
        }
        std::fflush(stdout);
    }
    std::printf("median   session %.1f MB/s %.2f CPU s/GB", median(session_series.rate), median(session_series.cpu));
    for (int b = 0; b < 2; ++b) {
        std::printf("   %s %.1f MB/s %.2f CPU s/GB", baselines[b]->name, median(baseline_series[b].rate),
                    median(baseline_series[b].cpu));
    }
    std::printf("\n");
    for (int b = 0; b < 2; ++b) {
        std::printf("session/%s, median of the rounds: %s rate, %s CPU per GB\n", baselines[b]->name,
                    spread(baseline_series[b].session_rate_ratio).c_str(),
                    spread(baseline_series[b].session_cpu_ratio).c_str());
    }
    return 0;
}
