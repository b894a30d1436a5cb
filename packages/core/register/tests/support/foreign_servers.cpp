#include "support/foreign_servers.hpp"

#include <bv/crypto/tls_web.hpp>
#include <bv/register/server.hpp>

#include <gnutls/x509.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace bv::reg::testing {

namespace {

template <typename T>
T must(crypto::Result<T> r) {
    if (!r) std::abort();
    return std::move(*r);
}

std::string pem_of(int (*export_pem)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*), void* handle) {
    gnutls_datum_t out{};
    if (export_pem(handle, GNUTLS_X509_FMT_PEM, &out) < 0) std::abort();
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) std::abort();
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace

PemFiles::PemFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-pem-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    auto leaf_key = must(crypto::generate_private_key(crypto::KeyKind::EcdsaP256));
    const auto now = std::uint64_t(std::time(nullptr));
    crypto::CertificateRequest request{"localhost", {"localhost"}, {"127.0.0.1"}, false, now - 3600, now + 86400, 1};
    auto der = must(crypto::issue_certificate(request, leaf_key, nullptr, leaf_key));
    auto crt = must(crypto::X509Certificate::from_der(der));
    write_file(key, pem_of([](void* h, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
                   return gnutls_x509_privkey_export2(static_cast<gnutls_x509_privkey_t>(h), f, o);
               }, leaf_key.get()), 0600);
    write_file(cert, pem_of([](void* h, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
                   return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(h), f, o);
               }, crt.get()), 0644);
}

PemFiles::~PemFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

namespace {
std::vector<std::string> segmenting_args(const PemFiles& files, std::uint16_t upstream, std::vector<std::string> args) {
    std::vector<std::string> all{BV_SOURCE_DIR "/packages/core/register/tests/support/segmenting_server.py",
                                 "--cert", files.cert, "--key", files.key, "--upstream", std::to_string(upstream)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}
}  // namespace

SegmentingServer::SegmentingServer(std::uint16_t upstream, std::vector<std::string> args)
    : process_("/usr/bin/python3", segmenting_args(files_, upstream, std::move(args))),
      port_(port_of(process_.read_line())) {}

std::string SegmentingServer::address() const { return host_port("127.0.0.1", port_); }

}  // namespace bv::reg::testing
