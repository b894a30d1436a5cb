/*
 * Puts a Python TLS server or nginx on loopback in front of an upstream server, each with PEM
 * files written for it alone. Both classes declare the files before the process, so the
 * certificate exists when the program starts and its directory goes only after the program has
 * ended. The Python server names its port in its first line, while nginx is given one that was
 * probed, and is started up to five times until it accepts.
 */
#include "support/foreign_servers.hpp"

#include <bv/base/bytes.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls_web.hpp>
#include <bv/register/server.hpp>

#include <gnutls/x509.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace bv::reg::testing {

namespace {

template <typename T>
T must(crypto::Result<T> r) {
    if (!r) std::abort();
    return std::move(*r);
}

// The handle is passed as void* so that one function serves keys and certificates: lambdas without
// captures convert to the plain function pointer and cast back. GnuTLS allocates the text, so it
// is copied and then released with gnutls_free.
std::string pem_of(int (*export_pem)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*), void* handle) {
    gnutls_datum_t out{};
    if (export_pem(handle, GNUTLS_X509_FMT_PEM, &out) < 0) std::abort();
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    {
        // The inner block closes the stream, and so flushes it, before the mode is set and another
        // program opens the path.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) std::abort();
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace

PemFiles::PemFiles() {
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer, and
    // creates the directory for its owner only.
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-pem-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    auto leaf_key = must(crypto::generate_private_key(crypto::KeyKind::EcdsaP256));
    const auto now = std::uint64_t(std::time(nullptr));
    // The validity starts an hour back, so a reader whose clock runs slightly behind still accepts
    // the certificate. With no issuer given, the leaf key signs its own certificate.
    crypto::CertificateRequest request{"localhost", {"localhost"}, {"127.0.0.1"}, false, now - 3600, now + 86400, 1};
    auto der = must(crypto::issue_certificate(request, leaf_key, nullptr, leaf_key));
    auto crt = must(crypto::X509Certificate::from_der(der));
    pin = base::to_hex(crypto::key_digest(der));
    write_file(key, pem_of([](void* h, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
                   return gnutls_x509_privkey_export2(static_cast<gnutls_x509_privkey_t>(h), f, o);
               }, leaf_key.get()), 0600);
    write_file(cert, pem_of([](void* h, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
                   return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(h), f, o);
               }, crt.get()), 0644);
}

PemFiles::~PemFiles() {
    // The overload with an error code reports failure without throwing, as a destructor must not
    // throw.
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

// The port can be read only once the child runs, so this depends on `files_`, `process_` and
// `port_` being declared in that order.
SegmentingServer::SegmentingServer(std::uint16_t upstream, std::vector<std::string> args)
    : process_("/usr/bin/python3", segmenting_args(files_, upstream, std::move(args))),
      port_(port_of(process_.read_line())) {}

std::string SegmentingServer::address() const { return host_port("127.0.0.1", port_); }

namespace {

// A port of 127.0.0.1 that nobody holds now. nginx cannot be told to take
// any port and name it, so one is found first and the start retried should
// another program take it meanwhile.
std::uint16_t free_port() {
    boost::asio::io_context io;
    // Port 0 lets the kernel choose; the probe closes on return, which frees the port for nginx to
    // bind.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // A refused connection only sets `ec`, which here means that nothing listens yet.
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

std::string nginx_config(const PemFiles& files, std::uint16_t port, std::uint16_t upstream) {
    const std::string& d = files.dir;
    const std::string up = "https://127.0.0.1:" + std::to_string(upstream);
    // "daemon off" keeps nginx in the foreground, so the pid that ChildProcess holds is nginx's
    // own, and its exit and SIGTERM work as expected. The pid file, logs and temporary paths all
    // lie in the directory of the PEM files and vanish with it.
    return "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
           "  log_format bv '$request_method $uri $status $request_time';\n"
           "  access_log " + d + "/access.log bv;\n"
           "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
           "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
           "  scgi_temp_path " + d + "/scgi;\n"
           "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
           "    ssl_certificate " + files.cert + ";\n    ssl_certificate_key " + files.key + ";\n"
           "    ssl_protocols TLSv1.3;\n    ssl_session_tickets on;\n"
           "    proxy_ssl_protocols TLSv1.3;\n    proxy_http_version 1.1;\n"
           "    location /api/agent/line {\n      proxy_pass " + up + ";\n"
           "      proxy_set_header Upgrade $http_upgrade;\n      proxy_set_header Connection \"upgrade\";\n"
           "      proxy_read_timeout 300s;\n    }\n"
           "    location / {\n      proxy_pass " + up + ";\n    }\n  }\n}\n";
}

}  // namespace

NginxProxy::NginxProxy(std::uint16_t upstream) {
    const std::string config = files_.dir + "/nginx.conf";
    // A started nginx leaves `process_` set, which ends the loop; an attempt whose nginx exited
    // resets it and goes round again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = free_port();
        write_file(config, nginx_config(files_, port_, upstream), 0600);
        // The -e option names the log for errors that arise before the configuration's own
        // error_log line is read.
        process_.emplace("/usr/sbin/nginx", std::vector<std::string>{"-p", files_.dir, "-c", config, "-e",
                                                                     files_.dir + "/error.log"});
        // It listens once its configuration is read; a port taken meanwhile
        // ends it, and the next attempt takes another port.
        while (!accepts(port_)) {
            if (process_->exited()) {
                process_.reset();
                break;
            }
            ::usleep(10000);
        }
    }
    if (!process_) std::abort();
}

std::string NginxProxy::address() const { return host_port("127.0.0.1", port_); }

namespace {
std::string read_whole(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, as the iterator is at its end from the
    // start.
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

std::string NginxProxy::error_log() const { return read_whole(files_.dir + "/error.log"); }
std::string NginxProxy::access_log() const { return read_whole(files_.dir + "/access.log"); }

}  // namespace bv::reg::testing
