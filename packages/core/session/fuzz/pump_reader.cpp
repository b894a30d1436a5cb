// What a TCP session's peer sends, once decrypted: the pump's read step in
// arbitrary pieces, with the rate limits of pings and control messages.
// Every item must be one the pump can act on, and a fault ends the reading.
#include <bv/net/mux.hpp>
#include <bv/session/pump_reader.hpp>

#include <chrono>
#include <cstdlib>
#include <variant>

using namespace bv::session;
namespace net = bv::net;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: bit 0 opens the session, the rest sets the piece size and
    // how far the clock moves per item (so the rate limits both refuse and
    // refill).
    const std::uint8_t mode = data[0];
    const std::size_t piece = 1 + (mode >> 1);
    const auto step = std::chrono::milliseconds(mode >> 3);
    Instant now = Instant{} + std::chrono::seconds(1000);

    net::MuxDecoder decoder;
    decoder.session_open = (mode & 1) != 0;
    PumpReader reader{std::move(decoder), net::new_mux_receiver(), ping_bucket(now), control_bucket(now)};

    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        auto& input = reader.decoder.input();
        input.insert(input.end(), data + at, data + at + n);
        for (;;) {
            now += step;
            const auto item = next_pump_item(reader, now);
            if (std::holds_alternative<pump::NeedBytes>(item)) break;
            if (std::holds_alternative<pump::Fault>(item)) return 0;
            if (const auto* d = std::get_if<pump::Delivery>(&item)) {
                check(d->channel != net::mux_channel_mux);
                // Control messages carry no credit; the credit of the others
                // is itself a channel-255 control message.
                if (d->channel == net::mux_channel_control) check(!d->credit);
                if (d->credit) check(net::parse_mux_control(*d->credit).has_value());
            }
            if (const auto* p = std::get_if<pump::Pong>(&item)) check(net::parse_mux_control(p->message).has_value());
        }
    }
    return 0;
}
