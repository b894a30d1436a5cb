#include <bv/session/pump_reader.hpp>

#include <bv/session/tcp_transport.hpp>

namespace bv::session {

std::expected<bool, SessionError> pump_decrypt(PumpReader& reader, const crypto::SharedTlsConnection& tls,
                                               ByteView received) {
    return tls_receive(tls, received, reader.decoder.input());
}

PumpItem next_pump_item(PumpReader& reader, Instant now) {
    for (;;) {
        // The payload stays in the decoder's buffer until mux_receive_view
        // copies it into its message.
        auto frame = net::decode_mux_frame_view(reader.decoder);
        if (!frame) return pump::Fault{};
        if (!*frame) return pump::NeedBytes{};
        auto message = net::mux_receive_view(reader.receiver, **frame);
        if (!message) return pump::Fault{};
        if (!*message) continue;
        auto& [channel, bytes] = **message;

        if (channel == net::mux_channel_mux) {
            auto control = net::parse_mux_control(bytes);
            if (!control) return pump::Fault{};
            if (auto* credit = std::get_if<net::MuxCredit>(&*control)) {
                return pump::Credit{credit->channel, credit->amount};
            }
            if (auto* ping = std::get_if<net::MuxPing>(&*control)) {
                if (!token_bucket_allow(reader.pings, now)) return pump::Fault{};
                return pump::Pong{net::encode_mux_control(net::MuxPong{std::move(ping->payload)})};
            }
            continue;  // a pong
        }
        if (channel == net::mux_channel_control) {
            if (!token_bucket_allow(reader.controls, now)) return pump::Fault{};
            return pump::Delivery{channel, std::move(bytes), std::nullopt};
        }
        std::optional<Bytes> credit;
        if (auto returned = net::mux_credit(reader.receiver, channel, bytes.size())) {
            credit = std::move(returned->payload);
        }
        return pump::Delivery{channel, std::move(bytes), std::move(credit)};
    }
}

}  // namespace bv::session
