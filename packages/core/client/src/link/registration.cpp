#include <bv/client/link/registration.hpp>

#include "binding_check.hpp"

#include <bv/crypto/state_file.hpp>
#include <bv/register/http.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/session/peer_text.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include <sys/utsname.h>

namespace bv::client {

std::chrono::seconds retry_delay(std::uint64_t failures) {
    static constexpr std::array<int, 5> waits{2, 5, 10, 20, 30};
    return std::chrono::seconds(waits[std::min<std::uint64_t>(failures, waits.size() - 1)]);
}

std::chrono::seconds heartbeat_delay(std::uint64_t heartbeat_s) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(heartbeat_s, 10, 300));
}

std::string system_description() {
    struct utsname names {};
    std::string system = "unknown", machine = "unknown";
    if (::uname(&names) == 0) {
        system = names.sysname;
        machine = names.machine;
    }
    auto lower = [](std::string text) {
        for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    return lower(system) + " " + lower(machine);
}

namespace {

using boost::asio::awaitable;
using Text = std::expected<void, std::string>;

// Account names reach host.log and the application's events; a line break
// in them must not forge a log line. (Server error texts come cleaned.)
std::string joined_accounts(const std::vector<std::string>& accounts) {
    std::string out;
    for (const auto& name : accounts) {
        if (!out.empty()) out += ", ";
        out += session::sanitize_peer_text(name);
    }
    return out;
}

std::string server_file_text(std::string_view address, const crypto::Digest& pin, const crypto::PublicKey& root) {
    return "address " + std::string(address) + "\npin " + base::to_hex(pin) + "\nroot " + base::to_hex(root) + "\n";
}

struct StoredServer {
    bool matches = false;
    std::optional<reg::Key32> pin;   // only when matching and decoding
    std::optional<reg::Key32> root;  // the same
};

StoredServer read_server_file(const std::filesystem::path& path, std::string_view address) {
    StoredServer out;
    auto content = crypto::read_state_file(path);
    if (!content || !*content) return out;
    const std::string_view text(reinterpret_cast<const char*>((*content)->data()), (*content)->size());
    reg::KeyLines lines;
    reg::parse_key_lines(text, lines);
    auto value = [&](std::string_view key) -> const std::string* {
        auto it = lines.find(key);
        return it == lines.end() ? nullptr : &it->second;
    };
    const auto* stored_address = value("address");
    out.matches = stored_address && *stored_address == address;
    if (!out.matches) return out;
    if (const auto* pin = value("pin")) out.pin = reg::parse_hex32(*pin);
    if (const auto* root = value("root")) out.root = reg::parse_hex32(*root);
    return out;
}

awaitable<std::expected<ServerLink, std::string>> open_link_service(Registration& r) {
    using Result = std::expected<ServerLink, std::string>;
    if (r.server_pin) co_return Result(std::unexpect, "The link service has a public certificate: no pin.");
    auto connection = reg::link_connection(r.server_address, r.link.authorities);
    if (!connection) co_return Result(std::unexpect, connection.error().display());
    auto info = co_await reg::get_info(*connection);
    // The callers name the server already.
    if (!info) co_return Result(std::unexpect, info.error().display());
    if (reg::parse_hex32(info->root_key) != r.link.root_key)
        co_return Result(std::unexpect,
                         r.server_address + " does not show Belvantor's built-in root key: not the link service.");
    co_return ServerLink{std::move(*connection), r.link.root_key, false, {}};
}

awaitable<std::expected<ServerLink, std::string>> open_organisation_server(Registration& r) {
    using Result = std::expected<ServerLink, std::string>;
    const auto path = r.data_dir / server_file_name;
    const auto stored = read_server_file(path, r.server_address);
    std::optional<crypto::Digest> pin;
    if (r.server_pin) {
        pin = reg::parse_hex32(*r.server_pin);
        if (!pin) co_return Result(std::unexpect, "The server pin must be 64 hex digits.");
    } else {
        pin = stored.pin;
    }
    auto connection = reg::server_connection(r.server_address, pin);
    if (!connection) co_return Result(std::unexpect, connection.error().display());
    auto info = co_await reg::get_info(*connection);
    // The callers name the server already.
    if (!info) co_return Result(std::unexpect, info.error().display());
    const auto root = reg::parse_hex32(info->root_key);
    if (!root) co_return Result(std::unexpect, "The server sent a bad root key.");
    if (stored.root && *stored.root != *root) co_return Result(std::unexpect, reg::root_key_changed_text(path.string()));
    const auto seen = reg::seen_certificate(*connection);
    if (!seen) co_return Result(std::unexpect, "No certificate seen.");
    // Through a temporary file and a rename: a torn file would read as no
    // pin, and the next start would trust any certificate again.
    auto write = [path, text = server_file_text(r.server_address, *seen, *root)] {
        return crypto::replace_state_file(path, base::as_bytes(text));
    };
    auto written = co_await runtime::run_blocking(std::move(write));
    if (!written) co_return Result(std::unexpect, path.string() + ": " + written.error().display());
    if (!pin) {
        // From now on the run accepts only the certificate trusted now.
        connection = reg::server_connection(r.server_address, *seen);
        if (!connection) co_return Result(std::unexpect, connection.error().display());
    }
    co_return ServerLink{std::move(*connection), *root, !pin, *seen};
}

// The line to the link service runs beside the registration once the
// service has accepted a hello; an organisation server gets none.
void start_line_task(Registration& r) {
    if (r.line_task || !r.server || !r.server->connection.via_link || !r.agent_handle || !r.host_log) return;
    // The task's own copy of the identity; our own key bytes always load.
    auto identity = crypto::identity_from_pkcs8(r.identity.pkcs8());
    if (!identity) return;
    LinkInputs inputs{.connection = r.server->connection,
                      .server_address = r.server_address,
                      .host = r.host_log,
                      .identity = std::move(*identity),
                      .agent_socket = r.agent_handle,
                      .listening = r.line_details,
                      .stun_servers = r.link.stun_servers,
                      .timeline = r.link.timeline};
    r.line_task.emplace(start_link(std::move(inputs)));
}

}  // namespace

awaitable<std::expected<ServerLink, std::string>> open_server(Registration& r) {
    using Result = std::expected<ServerLink, std::string>;
    std::error_code ec;
    std::filesystem::create_directories(r.data_dir, ec);
    if (ec) co_return Result(std::unexpect, r.data_dir.string() + ": " + ec.message());
    if (reg::is_link_service(r.server_address, r.link.host, r.link.port)) co_return co_await open_link_service(r);
    co_return co_await open_organisation_server(r);
}

Text check_hello_reply(Registration& r, const reg::AgentHelloReply& reply) {
    const Text refused(std::unexpect, "The server sent a binding that does not check.");
    if (!r.server) return refused;
    // A binding that does not check would be refused by every controller:
    // the host must not show that id as its own.
    auto binding = detail::check_binding(reply.binding, r.server->root_key, reply.partner_id, r.identity_key);
    if (!binding) return refused;
    const bool first = !r.partner_id;
    r.partner_id = reply.partner_id;
    if (r.agent_record) {
        r.agent_record->update([&](lan::AgentLive& live) {
            live.config.partner_id = reply.partner_id;
            live.config.agent_binding = std::move(binding->envelope);
            const bool ask = live.config.grant && live.config.grant->ask_person;
            live.config.grant = session::GrantSettings{r.nonce_record, r.server->root_key, r.identity_key, ask};
        });
    }
    if (first && r.host_log) {
        host_log(*r.host_log, "partner   ID " + reg::format_partner_id(reply.partner_id) + " (" + r.server_address + ")");
        if (!reply.accounts.empty()) host_log(*r.host_log, "accounts  " + joined_accounts(reply.accounts));
    }
    start_line_task(r);
    return {};
}

awaitable<std::expected<std::uint64_t, std::string>> send_hello(Registration& r) {
    using Result = std::expected<std::uint64_t, std::string>;
    if (!r.server) {
        auto link = co_await open_server(r);
        if (!link) co_return Result(std::unexpect, std::move(link.error()));
        if (link->trusted_on_first_use && r.host_log)
            host_log(*r.host_log, "server    trusting " + r.server_address + " on first use, certificate pin " +
                                      base::to_hex(link->certificate_pin));
        r.server = std::move(*link);
    }
    reg::AgentHello hello{unix_ms_now(), r.name, system_description(), std::string(reg::constants::core_version), r.port,
                          reg::local_addresses()};
    auto body = reg::encode_agent_hello(hello);
    auto reply = co_await reg::post_signed<reg::AgentHelloReply>(std::move(body), r.server->connection, r.identity,
                                                                 "/api/agent/hello", reg::request_limit);
    if (!reply) co_return Result(std::unexpect, reply.error().display());
    if (auto checked = check_hello_reply(r, *reply); !checked) co_return Result(std::unexpect, std::move(checked.error()));
    co_return reply->heartbeat_s;
}

awaitable<void> assign_account(Registration& r, std::string token) {
    if (!r.server || !r.host_log) co_return;
    reg::AssignRequest request{unix_ms_now(), std::move(token)};
    auto body = reg::encode_assign_request(request);
    auto reply = co_await reg::post_signed<reg::AgentHelloReply>(std::move(body), r.server->connection, r.identity,
                                                                 "/api/agent/assign", reg::request_limit);
    if (!reply) {
        emit_host_event(*r.host_log, event::Error{"This computer could not be linked to the account: " +
                                                  reply.error().display()});
        co_return;
    }
    const auto accounts = joined_accounts(reply->accounts);
    if (auto checked = check_hello_reply(r, *reply); !checked) {
        emit_host_event(*r.host_log, event::Error{std::move(checked.error())});
        co_return;
    }
    emit_host_event(*r.host_log, event::Status{"This computer is linked to the account " + accounts +
                                               ": its people connect without the password."});
}

// (GCC 12 at -O1 pairs the coroutine frame's aligned allocation with its
// class operator delete here and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> register_host(bool registered, std::uint64_t heartbeat_s, Registration r,
                              lan::SocketAddress listen_address) {
    std::uint64_t failures = 0;
    auto pending = r.token.read();
    for (;;) {
        if (r.partner_id && pending) {
            auto token = std::move(*pending);
            pending.reset();
            co_await assign_account(r, std::move(token));
        }
        const auto delay = registered ? heartbeat_delay(heartbeat_s) : retry_delay(failures);
        auto waited = co_await runtime::first_of(r.timer(delay), r.token.wait_change());
        if (waited.index() == 1) {
            if (r.token.closed()) co_return;
            pending = r.token.read();
            continue;
        }
        const bool was_registered = r.partner_id.has_value();
        auto hello = co_await send_hello(r);
        if (!hello) {
            // Said once per outage: only when this pass ends a registered run.
            if (registered && r.host_log)
                emit_host_event(*r.host_log, event::Status{r.server_address + " cannot be reached (" + hello.error() +
                                                           "); trying again."});
            registered = false;
            ++failures;
            continue;
        }
        if (!registered && r.host_log) host_log(*r.host_log, "server    " + r.server_address + " reachable again");
        registered = true;
        heartbeat_s = *hello;
        failures = 0;
        if (!was_registered && r.host_log) emit_ready(*r.host_log, r.partner_id, r.server_address, listen_address);
    }
}
#pragma GCC diagnostic pop

}  // namespace bv::client
