// Device certificates as independent readers and a real TLS 1.3 handshake see
// them. The GnuTLS code here exists only to exercise the certificate.

#include "support/cert_builder.hpp"

#include <bv/crypto/constants.hpp>
#include <bv/crypto/device_cert.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace bv::crypto;
using Parts = bv::crypto::testing::CertificateParts;

namespace {

constexpr std::uint64_t now = 1'700'000'000;
const std::string oid_text = "2.25.542825878.1013468697.2714038737.895563800.1";

// ---- files and programs ----------------------------------------------------

class TempFile {
public:
    explicit TempFile(ByteView contents) {
        std::string pattern = (std::filesystem::temp_directory_path() / "bv-cert-XXXXXX").string();
        int fd = mkstemp(pattern.data());
        EXPECT_GE(fd, 0);
        path_ = pattern;
        EXPECT_EQ(write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
        close(fd);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Ran {
    int status;
    std::string output;
};

Ran run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    int status = pclose(pipe.release());
    return {status, out};
}

bool have(const char* program) { return run(std::string("command -v ") + program).status == 0; }

Bytes load_certificate() {
    auto id = generate_identity();
    auto tls = load_tls_identity(std::move(*id), now);
    EXPECT_TRUE(tls);
    return tls->certificate;
}

// The same certificate with its device-key extension under the short
// identifier 2.25.1.
Bytes with_short_identifier(Parts& p) {
    static constexpr std::uint8_t short_oid[] = {0x69, 0x01};
    p.fields.extensions = std::vector<Bytes>{
        bv::crypto::testing::extension(short_oid, bv::crypto::testing::device_key_value(p.device_key))};
    return p.certificate();
}

// ---- a thin GnuTLS layer for the test --------------------------------------

template <typename T, void (*Free)(T)>
struct Deleter {
    void operator()(T p) const { Free(p); }
};
template <typename T, void (*Free)(T)>
using Handle = std::unique_ptr<std::remove_pointer_t<T>, Deleter<T, Free>>;
using Credentials = Handle<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;
using Session = Handle<gnutls_session_t, gnutls_deinit>;
using X509Key = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using X509Cert = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;

gnutls_datum_t datum(ByteView v) { return {const_cast<unsigned char*>(v.data()), unsigned(v.size())}; }

// Whether this GnuTLS decodes the certificate at all.
std::optional<std::string> gnutls_refusal(ByteView der) {
    gnutls_x509_crt_t raw;
    gnutls_x509_crt_init(&raw);
    X509Cert cert(raw);
    gnutls_datum_t d = datum(der);
    int rc = gnutls_x509_crt_import(cert.get(), &d, GNUTLS_X509_FMT_DER);
    if (rc == 0) return std::nullopt;
    return std::string(gnutls_strerror(rc));
}

struct Peer {
    ByteView certificate;
    ByteView seed;
    PublicKey tls_public;
};

Credentials credentials(const Peer& peer) {
    gnutls_x509_privkey_t raw_key;
    EXPECT_EQ(gnutls_x509_privkey_init(&raw_key), 0);
    X509Key key(raw_key);
    gnutls_datum_t x = datum(peer.tls_public), k = datum(peer.seed);
    EXPECT_EQ(gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
    gnutls_x509_crt_t raw_cert;
    gnutls_x509_crt_init(&raw_cert);
    X509Cert cert(raw_cert);
    gnutls_datum_t c = datum(peer.certificate);
    EXPECT_EQ(gnutls_x509_crt_import(cert.get(), &c, GNUTLS_X509_FMT_DER), 0);
    gnutls_certificate_credentials_t raw_cred;
    gnutls_certificate_allocate_credentials(&raw_cred);
    Credentials cred(raw_cred);
    gnutls_x509_crt_t chain[] = {cert.get()};
    EXPECT_EQ(gnutls_certificate_set_x509_key(cred.get(), chain, 1, key.get()), 0);
    return cred;
}

// What one end saw of the other.
struct Side {
    int handshake = 0;
    Bytes peer_certificate;
    std::optional<Result<PublicKey>> peer_identity;  // when checking the device-key extension
    gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
};

struct Context {
    Side* side;
    bool check_identity;
};

int on_peer_certificate(gnutls_session_t session) {
    auto* ctx = static_cast<Context*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
    if (count != 1) return -1;
    ctx->side->peer_certificate.assign(list[0].data, list[0].data + list[0].size);
    if (!ctx->check_identity) return 0;
    ctx->side->peer_identity = verify_device_cert(ctx->side->peer_certificate, now);
    return ctx->side->peer_identity->has_value() ? 0 : -1;
}

void run_end(bool server, const Peer& self, int fd, bool check_identity, Side& side) {
    Credentials cred = credentials(self);
    gnutls_session_t raw;
    gnutls_init(&raw, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
    Session session(raw);
    const char* where = nullptr;
    EXPECT_EQ(gnutls_priority_set_direct(session.get(),
                                         "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519",
                                         &where),
              0);
    gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, cred.get());
    if (server) gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_REQUIRE);
    Context ctx{&side, check_identity};
    gnutls_session_set_ptr(session.get(), &ctx);
    gnutls_session_set_verify_function(session.get(), on_peer_certificate);
    gnutls_transport_set_int(session.get(), fd);
    gnutls_handshake_set_timeout(session.get(), 20'000);
    int rc;
    do rc = gnutls_handshake(session.get());
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    side.handshake = rc;
    if (rc == 0) side.version = gnutls_protocol_get_version(session.get());
    else shutdown(fd, SHUT_RDWR);  // let the other end fail instead of waiting
}

std::pair<Side, Side> handshake(const Peer& server, const Peer& client, bool check_identity) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Side server_side, client_side;
    std::thread t([&] { run_end(true, server, fds[0], check_identity, server_side); });
    run_end(false, client, fds[1], check_identity, client_side);
    t.join();
    close(fds[0]);
    close(fds[1]);
    return {std::move(server_side), std::move(client_side)};
}

}  // namespace

TEST(DeviceCertReaders, OpenSslListsTheEd25519KeyAndTheExtension) {
    if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
    TempFile file(load_certificate());
    Ran r = run("openssl x509 -inform DER -noout -text -in " + file.path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Version: 3"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Public Key Algorithm: ED25519"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Signature Algorithm: ED25519"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Issuer: CN = belvantor-device"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(oid_text + ":"), std::string::npos) << r.output;
    // The self-signature checks out with an independent implementation.
    const std::string pem = file.path() + ".pem";
    Ran v = run("openssl x509 -inform DER -in " + file.path() + " -out " + pem +
                " && openssl verify -no_check_time -check_ss_sig -CAfile " + pem + " " + pem);
    std::filesystem::remove(pem);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_NE(v.output.find(": OK"), std::string::npos) << v.output;
}

TEST(DeviceCertReaders, CerttoolListsTheEd25519KeyAndTheExtension) {
    Bytes cert = load_certificate();
    if (auto refusal = gnutls_refusal(cert))
        GTEST_SKIP() << "this GnuTLS cannot decode the device-key extension identifier (its ASN.1 "
                        "decoder holds an arc in 64 bits; the UUID arc needs 128): "
                     << *refusal;
    TempFile file(cert);
    Ran r = run("certtool -i --inder --infile " + file.path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("EdDSA (Ed25519)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(oid_text), std::string::npos) << r.output;
}

// Everything but the identifier's long arc, as GnuTLS reads it.
TEST(DeviceCertReaders, CerttoolReadsTheCertificateUnderAShortIdentifier) {
    Parts p = Parts::make(now);
    TempFile file(with_short_identifier(p));
    Ran r = run("certtool -i --inder --infile " + file.path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Version: 3"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("EdDSA (Ed25519)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Unknown extension 2.25.1 (not critical)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("CN=belvantor-device"), std::string::npos) << r.output;
}

TEST(DeviceCertTls, HandshakeWithLoadedCertificatesOnBothEnds) {
    auto id_a = generate_identity(), id_b = generate_identity();
    const PublicKey key_a = id_a->public_key(), key_b = id_b->public_key();
    auto a = load_tls_identity(std::move(*id_a), now), b = load_tls_identity(std::move(*id_b), now);
    ASSERT_TRUE(a && b);
    if (auto refusal = gnutls_refusal(a->certificate))
        GTEST_SKIP() << "this GnuTLS cannot decode the device-key extension identifier (its ASN.1 "
                        "decoder holds an arc in 64 bits; the UUID arc needs 128): "
                     << *refusal;
    auto [server, client] =
        handshake({a->certificate, a->tls_key.seed(), a->tls_key.public_key()},
                  {b->certificate, b->tls_key.seed(), b->tls_key.public_key()}, true);
    ASSERT_EQ(server.handshake, 0) << gnutls_strerror(server.handshake);
    ASSERT_EQ(client.handshake, 0) << gnutls_strerror(client.handshake);
    EXPECT_EQ(server.version, GNUTLS_TLS1_3);
    ASSERT_TRUE(server.peer_identity && *server.peer_identity);
    ASSERT_TRUE(client.peer_identity && *client.peer_identity);
    EXPECT_EQ(**server.peer_identity, key_b);
    EXPECT_EQ(**client.peer_identity, key_a);
}

// The same handshake with the identifier shortened, so that this GnuTLS
// takes the certificates: the rest of their layout and the raw TLS key are
// what a TLS 1.3 stack accepts.
TEST(DeviceCertTls, HandshakeWithCertificatesUnderAShortIdentifier) {
    Parts a = Parts::make(now), b = Parts::make(now);
    const Bytes cert_a = with_short_identifier(a), cert_b = with_short_identifier(b);
    auto [server, client] = handshake({cert_a, a.tls_key.seed(), a.tls_key.public_key()},
                                      {cert_b, b.tls_key.seed(), b.tls_key.public_key()}, false);
    ASSERT_EQ(server.handshake, 0) << gnutls_strerror(server.handshake);
    ASSERT_EQ(client.handshake, 0) << gnutls_strerror(client.handshake);
    EXPECT_EQ(server.version, GNUTLS_TLS1_3);
    EXPECT_EQ(client.version, GNUTLS_TLS1_3);
    EXPECT_EQ(server.peer_certificate, cert_b);
    EXPECT_EQ(client.peer_certificate, cert_a);
}

// A certificate whose TLS key is not the one the end holds fails the
// handshake: possession is what TLS proves.
TEST(DeviceCertTls, HandshakeFailsWhenTheKeyDoesNotMatchTheCertificate) {
    Parts a = Parts::make(now), b = Parts::make(now);
    const Bytes cert_a = with_short_identifier(a), cert_b = with_short_identifier(b);
    auto [server, client] = handshake({cert_a, b.tls_key.seed(), b.tls_key.public_key()},
                                      {cert_b, b.tls_key.seed(), b.tls_key.public_key()}, false);
    EXPECT_NE(server.handshake, 0);
    EXPECT_NE(client.handshake, 0);
}
