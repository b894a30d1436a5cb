// The TLS glue is ours rather than ngtcp2's GnuTLS helper: that helper
// registers the transport-parameter extension itself, and ngtcp2 0.12 always
// offers fixed-bit greasing and then clears the fixed bit of about half its
// packets once the peer offered it too. Our glue removes grease_quic_bit
// from the parameters both ways: from the peer's before ngtcp2 reads them,
// so every packet we send keeps bit 0x40 of its first byte set, and from
// ours before they go, so no peer is invited to clear it either. Either way
// a packet could otherwise be taken for STUN by a socket shared with NAT
// traversal.

#include "tls_glue.hpp"

#include "connection.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>

namespace bv::session::quic::detail {

namespace {

constexpr std::uint64_t grease_quic_bit_param = 0x2ab2;
constexpr std::uint16_t transport_params_extension = 0x39;

// One QUIC variable-length integer; false when `in` ends inside it.
bool read_varint(base::ByteView in, std::size_t& pos, std::uint64_t& value) {
    if (pos >= in.size()) return false;
    const std::size_t len = std::size_t{1} << (in[pos] >> 6);
    if (in.size() - pos < len) return false;
    value = in[pos] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) value = (value << 8) | in[pos + i];
    pos += len;
    return true;
}

// The peer's transport parameters without grease_quic_bit; anything that
// does not parse is passed on unchanged for ngtcp2 to refuse.
base::Bytes without_grease_quic_bit(base::ByteView params) {
    base::Bytes out;
    out.reserve(params.size());
    std::size_t pos = 0;
    while (pos < params.size()) {
        const std::size_t start = pos;
        std::uint64_t id = 0, len = 0;
        if (!read_varint(params, pos, id) || !read_varint(params, pos, len) || params.size() - pos < len)
            return base::Bytes(params.begin(), params.end());
        pos += static_cast<std::size_t>(len);
        if (id != grease_quic_bit_param) out.insert(out.end(), params.begin() + start, params.begin() + pos);
    }
    return out;
}

ConnCore* core_of_session(gnutls_session_t session) {
    return static_cast<ConnCore*>(crypto::QuicTlsSession::owner_of(session));
}

int tls_secret(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx_secret,
               const void* tx_secret, size_t secret_len) {
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
    if (rx_secret && ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                             static_cast<const std::uint8_t*>(rx_secret),
                                                             secret_len) != 0)
        return -1;
    if (tx_secret && ngtcp2_crypto_derive_and_install_tx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                             static_cast<const std::uint8_t*>(tx_secret),
                                                             secret_len) != 0)
        return -1;
    return 0;
}

int tls_read(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level,
             gnutls_handshake_description_t type, const void* data, size_t len) {
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
    return ngtcp2_conn_submit_crypto_data(c->conn, level, static_cast<const std::uint8_t*>(data), len) == 0 ? 0
                                                                                                          : -1;
}

// GnuTLS reports here every alert it sends.
int tls_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
              gnutls_alert_description_t description) {
    ConnCore* c = core_of_session(session);
    if (c && c->conn) ngtcp2_conn_set_tls_alert(c->conn, static_cast<std::uint8_t>(description));
    return 0;
}

int tls_params_received(gnutls_session_t session, const unsigned char* data, size_t len) {
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    c->peer_params.assign(data, data + len);
    const base::Bytes params = without_grease_quic_bit(base::ByteView(data, len));
    if (int rv = ngtcp2_conn_decode_remote_transport_params(c->conn, params.data(), params.size()); rv != 0) {
        ngtcp2_conn_set_tls_error(c->conn, rv);
        return -1;
    }
    return 0;
}

int tls_params_send(gnutls_session_t session, gnutls_buffer_t out) {
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    std::array<std::uint8_t, 512> buf;
    auto n = ngtcp2_conn_encode_local_transport_params(c->conn, buf.data(), buf.size());
    if (n < 0) return -1;
    const base::Bytes params = without_grease_quic_bit(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    return gnutls_buffer_append_data(out, params.data(), params.size()) == 0 ? 0 : -1;
}


void record_tls_failure(ConnCore* c, int rv) {
    if (c->tls_failure) return;
    if (auto refusal = c->tls->verifier_refusal())
        c->tls_failure = *refusal;
    else
        c->tls_failure = gnutls_strerror(rv);
}


}  // namespace

int install_tls_hooks(gnutls_session_t session) {
    gnutls_handshake_set_secret_function(session, tls_secret);
    gnutls_handshake_set_read_function(session, tls_read);
    gnutls_alert_set_read_function(session, tls_alert);
    return gnutls_session_ext_register(session, "QUIC Transport Parameters", transport_params_extension,
                                       GNUTLS_EXT_TLS, tls_params_received, tls_params_send, nullptr, nullptr,
                                       nullptr,
                                       GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

// Feeds received CRYPTO data to GnuTLS and advances the handshake.
int on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                   void* user_data) {
    ConnCore* c = core_of(user_data);
    gnutls_session_t session = c->tls->native();
    if (len > 0) {
        int rv = gnutls_handshake_write(session, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, len);
        if (rv != 0 && gnutls_error_is_fatal(rv)) {
            record_tls_failure(c, rv);
            gnutls_alert_send_appropriate(session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
    }
    if (!ngtcp2_conn_get_handshake_completed(conn)) {
        int rv = gnutls_handshake(session);
        if (rv < 0) {
            if (!gnutls_error_is_fatal(rv)) return 0;
            record_tls_failure(c, rv);
            gnutls_alert_send_appropriate(session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
        ngtcp2_conn_handshake_completed(conn);
    }
    return 0;
}

}  // namespace bv::session::quic::detail
