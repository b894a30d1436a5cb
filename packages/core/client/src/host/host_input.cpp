#include <bv/client/host/host_input.hpp>

#include <bv/lan/direct_flow.hpp>
#include <bv/lan/input_stream.hpp>
#include <bv/net/input_format.hpp>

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

}  // namespace

awaitable<void> receive_input(session::InputSource source, std::shared_ptr<lan::HostInputState> shared, LogFn log,
                              std::shared_ptr<InputInjector> injector) {
    // Over QUIC later input streams are refused from here on.
    auto input = co_await lan::accept_input_stream(std::move(source));
    if (!input) co_return;
    const bool allowed = shared->gate.allowed;
    if (log)
        log(std::string("input     the controller started sending input; ") +
            (allowed ? "injecting it here" : "not allowed for this session: ignored"));
    HeldRelease held{shared, injector};
    Counts counts;
    std::optional<std::string> reason;
    while (!reason) {
        auto batch = co_await lan::read_input_batch(*input);
        if (!batch) break;
        reason = take_batch(*shared, *injector, counts, *batch);
    }
    lan::stop_reading(*input);
    held.release();
    if (log)
        log("input     " + reason.value_or(std::string(input_ended_reason)) + "; " + std::to_string(counts.batches) +
            " batches, " + std::to_string(counts.events) + " events injected; held keys released");
}

}  // namespace bv::client
