#include <bv/client/host/host_input.hpp>

#include <bv/lan/input_stream.hpp>
#include <bv/net/input_format.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace bv::client {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Releases what the controller holds when input ends in any way; the task
// writes its own line, a cancelled one none.
struct HeldRelease {
    std::shared_ptr<lan::HostInputState> shared;
    std::shared_ptr<InputInjector> injector;
    bool done = false;
    void release() {
        if (done) return;
        done = true;
        auto records = lan::release_held_input(*shared);
        if (records && !records->records.empty()) (void)injector->inject(records->geometry, records->records);
    }
    ~HeldRelease() { release(); }
};

struct Counts {
    std::uint64_t batches = 0;
    std::uint32_t events = 0;
};

// Nothing while input goes on; otherwise the reason it stops.
std::optional<std::string> take_batch(lan::HostInputState& shared, InputInjector& injector, Counts& counts,
                                      base::ByteView bytes) {
    auto records = net::decode_input_batch(bytes);
    if (!records) return std::string(input_ended_reason);
    auto applied = lan::apply_input_batch(shared, *records, std::chrono::steady_clock::now());
    if (!applied) return std::string(applied.error().display());
    if (*applied) {
        counts.events += injector.inject((*applied)->geometry, (*applied)->records);
        counts.batches += 1;
    }
    return std::nullopt;
}

// The next batch of the QUIC input stream; nothing at its end, on a read
// error or for a length above 1024.
awaitable<std::optional<base::Bytes>> read_quic_batch(session::quic::RecvStream& stream) {
    std::array<std::uint8_t, 2> header{};
    if (!co_await stream.read_exact(header)) co_return std::nullopt;
    const auto length = base::get_be<std::uint16_t>(base::ByteView(header));
    if (length > net::max_input_batch_size) co_return std::nullopt;
    base::Bytes batch(length);
    if (length > 0 && !co_await stream.read_exact(batch)) co_return std::nullopt;
    co_return batch;
}

}  // namespace

awaitable<void> receive_input(session::InputSource source, std::shared_ptr<lan::HostInputState> shared, LogFn log,
                              std::shared_ptr<InputInjector> injector) {
    std::optional<session::quic::RecvStream> stream;
    std::optional<session::PumpListener> channel;
    if (auto* listener = std::get_if<session::StreamListener>(&source)) {
        auto first = co_await listener->receive();
        if (!first) co_return;
        stream.emplace(std::move(first->recv));
        // Later input streams are refused once the listener is gone.
        auto gone = std::move(*listener);
    } else {
        channel.emplace(std::move(std::get<session::PumpListener>(source)));
    }
    const bool allowed = shared->gate.allowed;
    if (log)
        log(std::string("input     the controller started sending input; ") +
            (allowed ? "injecting it here" : "not allowed for this session: ignored"));
    HeldRelease held{shared, injector};
    Counts counts;
    std::optional<std::string> reason;
    while (!reason) {
        std::optional<base::Bytes> batch;
        if (stream) batch = co_await read_quic_batch(*stream);
        else batch = co_await channel->receive();
        if (!batch) break;
        reason = take_batch(*shared, *injector, counts, *batch);
    }
    if (stream) stream->stop(lan::failed_stream_code);
    held.release();
    if (log)
        log("input     " + reason.value_or(std::string(input_ended_reason)) + "; " + std::to_string(counts.batches) +
            " batches, " + std::to_string(counts.events) + " events injected; held keys released");
}

}  // namespace bv::client
