#include <bv/register/server.hpp>

#include <bv/register/identifiers.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace bv::reg {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<asio::ip::address> ip_of(std::string_view text) {
    boost::system::error_code ec;
    // Scope ids and other decorations are no plain address here.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> port_of(std::string_view digits) {
    if (!all_digits(digits)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return std::uint16_t(value);
}

// "v4:port" or "[v6]:port" with a decimal port.
std::optional<ServerAddress> socket_address(std::string_view text) {
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto ip = ip_of(text.substr(1, close - 1));
        auto port = port_of(text.substr(close + 2));
        if (!ip || !ip->is_v6() || !port) return std::nullopt;
        return ServerAddress{ip->to_string(), *port};
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto ip = ip_of(text.substr(0, colon));
    auto port = port_of(text.substr(colon + 1));
    if (!ip || !ip->is_v4() || !port) return std::nullopt;
    return ServerAddress{ip->to_string(), *port};
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

RegisterResult<ServerConnection> build(std::string_view address, const crypto::WebTrust& trust,
                                       std::shared_ptr<crypto::SeenCell> seen, bool via_link) {
    auto parsed = parse_server_address(address);
    if (!parsed) return std::unexpected(RegisterError::bad_address(std::string(address)));
    std::vector<std::string> alpn{std::string(constants::server_alpn)};
    auto config = crypto::web_client_tls_config(parsed->host, trust, std::move(alpn));
    if (!config) return std::unexpected(RegisterError::http(config.error().tls_text()));
    return ServerConnection{parsed->host, parsed->port, std::make_shared<const crypto::TlsConfig>(std::move(*config)),
                            std::move(seen), via_link};
}

}  // namespace

std::optional<ServerAddress> parse_server_address(std::string_view text) {
    text = trim_white_space(text);
    if (text.empty()) return std::nullopt;
    if (auto ip = ip_of(text)) return ServerAddress{ip->to_string(), constants::default_server_port};
    if (auto socket = socket_address(text)) return socket;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        std::string_view port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        if (port.starts_with('+')) port.remove_prefix(1);
        auto value = port_of(port);
        if (!value) return std::nullopt;
        return ServerAddress{std::string(host), *value};
    }
    return ServerAddress{std::string(text), constants::default_server_port};
}

RegisterResult<ServerConnection> server_connection(std::string_view address, std::optional<crypto::Digest> pin) {
    auto seen = std::make_shared<crypto::SeenCell>();
    auto verifier = std::make_shared<const crypto::PinVerifier>(
        crypto::PinVerifier{pin, seen, crypto::web_tls_provider()});
    return build(address, crypto::WebTrust(std::move(verifier)), std::move(seen), false);
}

RegisterResult<ServerConnection> link_connection(std::string_view address, const crypto::CaStore& authorities) {
    return build(address, crypto::WebTrust(authorities), std::make_shared<crypto::SeenCell>(), true);
}

bool is_link_service(std::string_view address, std::string_view link_host, std::uint16_t link_port) {
    auto parsed = parse_server_address(address);
    if (!parsed || parsed->port != link_port || parsed->host.size() != link_host.size()) return false;
    return std::ranges::equal(parsed->host, link_host, [](char a, char b) { return fold(a) == fold(b); });
}

std::optional<crypto::Digest> seen_certificate(const ServerConnection& connection) {
    return connection.seen ? connection.seen->get() : std::nullopt;
}

std::string host_port(std::string_view host, std::uint16_t port) {
    std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return out + ":" + std::to_string(port);
}

std::string host_port(const ServerConnection& connection) { return host_port(connection.host, connection.port); }

bool is_server_name(std::string_view host) {
    if (ip_of(host)) return true;
    if (host.empty() || host.size() > 253) return false;
    std::string_view rest = host;
    if (rest.ends_with('.')) rest.remove_suffix(1);
    bool last_all_digits = false;
    while (true) {
        auto dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
        last_all_digits = all_digits(label);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // "1.2.3.999" is a malformed address, not a name.
    return !last_all_digits;
}

asio::awaitable<RegisterResult<std::unique_ptr<TlsStream>>> connect_tls(const ServerConnection& connection) {
    using Result = RegisterResult<std::unique_ptr<TlsStream>>;
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    if (auto ip = ip_of(connection.host)) {
        endpoints.emplace_back(*ip, connection.port);
    } else {
        struct Resolved {
            boost::system::error_code ec;
            std::vector<tcp::endpoint> endpoints;
        };
        auto lookup = [host = connection.host, port = connection.port]() {
            asio::io_context io;
            tcp::resolver resolver(io);
            Resolved out;
            auto results = resolver.resolve(host, std::to_string(port), out.ec);
            if (!out.ec)
                for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
            return out;
        };
        Resolved resolved = co_await runtime::run_blocking(std::move(lookup));
        if (resolved.ec) co_return Result(std::unexpect, RegisterError::unreachable(resolved.ec));
        endpoints = std::move(resolved.endpoints);
    }
    if (endpoints.empty()) co_return Result(std::unexpect, RegisterError::unreachable("could not resolve to any address"));

    tcp::socket socket(executor);
    boost::system::error_code ec;
    for (const auto& endpoint : endpoints) {
        socket = tcp::socket(executor);
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
    }
    if (ec) co_return Result(std::unexpect, RegisterError::unreachable(ec));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    if (!is_server_name(connection.host)) co_return Result(std::unexpect, RegisterError::bad_address(connection.host));
    auto session = crypto::TlsSession::create(*connection.tls);
    if (!session) co_return Result(std::unexpect, RegisterError::http(session.error().tls_text()));
    auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(*session));
    if (auto failed = co_await stream->handshake()) {
        if (failed.category() == tls_stream_category())
            co_return Result(std::unexpect, RegisterError::unreachable(*stream->tls_failure()));
        co_return Result(std::unexpect, RegisterError::unreachable(failed));
    }
    co_return Result(std::move(stream));
}

}  // namespace bv::reg
