// Feeds arbitrary bytes, as if received from the network, into a server or a
// client connection with the device settings, in pieces, and drains every
// output. Nothing may crash, and a failed connection must stay failed.

#include <bv/crypto/tls.hpp>

#include <cstddef>
#include <cstdint>

using namespace bv::crypto;

namespace {

TlsConfig make_settings(TlsRole role) {
    static const SharedVerifier verifier = new_device_cert_verifier();
    static const auto credentials =
        std::make_shared<const CertificateCredentials>(std::move(*CertificateCredentials::create()));
    const std::uint16_t versions[] = {1};
    return {role, verifier->provider, verifier, credentials, session_alpn_list(versions)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const TlsConfig server = make_settings(TlsRole::Server);
    static const TlsConfig client = make_settings(TlsRole::Client);
    auto session = TlsSession::create(data[0] & 1 ? client : server);
    if (!session) __builtin_trap();
    const std::size_t piece = std::size_t(data[1]) + 1;
    ByteView input(data + 2, size - 2);

    bool failed = !session->process();
    while (!input.empty()) {
        ByteView now = input.first(std::min(piece, input.size()));
        input = input.subspan(now.size());
        session->receive(now);
        auto processed = session->process();
        if (failed && processed) __builtin_trap();
        failed = !processed;
        Bytes plaintext;
        session->read_plaintext(plaintext);
        (void)session->take_pending_records();
        if (!session->is_handshaking()) {
            (void)session->write_plaintext(plaintext);
            (void)session->alpn_protocol();
            (void)session->peer_certificates();
        }
    }
    session->send_close_notify();
    (void)session->take_pending_records();
    return 0;
}
