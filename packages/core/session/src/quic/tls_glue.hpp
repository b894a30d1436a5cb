#pragma once
// The TLS glue between ngtcp2 and GnuTLS: handshake secrets and messages,
// alerts and the transport-parameter extension.

#include <ngtcp2/ngtcp2.h>

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>

namespace bv::session::quic::detail {

// Installs the hooks on a session whose owner is the ConnCore.
int install_tls_hooks(gnutls_session_t session);

// ngtcp2's recv_crypto_data callback: feeds received CRYPTO data to GnuTLS
// and advances the handshake. user_data is the ConnCore.
int on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                   size_t len, void* user_data);

}  // namespace bv::session::quic::detail
