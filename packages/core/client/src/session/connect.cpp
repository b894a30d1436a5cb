#include <bv/client/session/connect.hpp>

#include <bv/base/bytes.hpp>
#include <bv/client/identity_file.hpp>
#include <bv/client/session/connect_texts.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/register/http.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>

#include "../link/binding_check.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <memory>
#include <utility>

namespace bv::client {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using session::DirectConnectError;
namespace out = connect_outcome;

void status(const SessionEventSink& events, std::string text) {
    if (events) events(session_event::Status{std::move(text)});
}

// Where the attempts go.
struct AddressList {
    std::vector<lan::SocketAddress> addresses;
};
using Path = std::variant<AddressList, LinkRoute>;

struct Located {
    Path path;
    std::optional<crypto::VerifiedBinding> binding;
    std::optional<reg::ServerConnection> server;  // for grants
};
using Location = std::expected<Located, std::string>;

awaitable<std::optional<crypto::Signed>> request_grant(reg::ServerConnection server,
                                                       std::shared_ptr<const base::SecretBytes> token,
                                                       SessionEventSink events,
                                                       std::chrono::steady_clock::duration limit,
                                                       crypto::PublicKey key, crypto::BindingValue binding,
                                                       std::uint32_t partner_id) {
    const reg::GrantRequest asked{base::to_hex(key), partner_id, base::to_hex(binding), 255};
    const std::string_view token_text(reinterpret_cast<const char*>(token->data()), token->size());
    auto reply = co_await reg::post_grant(server, token_text, asked, limit);
    if (reply) {
        if (auto grant = reg::decode_signed_hex(reply->grant)) co_return grant;
        reply = std::unexpected(reg::RegisterError::unexpected());
    }
    status(events, connect_text::no_account_access(reply.error().display()));
    co_return std::nullopt;
}

lan::GrantSource grant_source(reg::ServerConnection server, const base::SecretBytes& token, SessionEventSink events,
                              std::chrono::steady_clock::duration limit) {
    auto kept = std::make_shared<const base::SecretBytes>(token);
    return [server = std::move(server), kept = std::move(kept), events = std::move(events), limit](
               const crypto::PublicKey& key, const crypto::BindingValue& binding, std::uint32_t partner_id) {
        return request_grant(server, kept, events, limit, key, binding, partner_id);
    };
}

awaitable<Location> ask_organisation(const SessionRequest& request, const std::string& server, std::uint32_t partner,
                                     const SessionEventSink& events, const ConnectOptions& options) {
    const auto pin = request.server_pin ? reg::parse_hex32(*request.server_pin) : std::nullopt;
    if (!pin) co_return std::unexpected(std::string(connect_text::needs_pin));
    status(events, connect_text::asking_where(server));
    auto connection = reg::server_connection(server, *pin);
    if (!connection) co_return std::unexpected(connection.error().display());
    auto info = co_await reg::get_info(*connection, options.request_limit);
    if (!info) co_return std::unexpected(server + ": " + info.error().display());
    const auto root = reg::parse_hex32(info->root_key);
    if (!root) co_return std::unexpected(std::string(connect_text::bad_root_key));
    auto lookup = co_await reg::get_lookup(*connection, partner, options.request_limit);
    if (!lookup) co_return std::unexpected(server + ": " + lookup.error().display());
    auto checked = detail::check_binding(lookup->binding, *root, partner);
    if (!checked) co_return std::unexpected(std::string(connect_text::record_does_not_check));
    auto addresses = lookup_addresses(*lookup);
    if (addresses.empty()) co_return std::unexpected(std::string(connect_text::no_address));
    co_return Located{AddressList{std::move(addresses)}, checked->verified, std::move(*connection)};
}

awaitable<Location> ask_link_service(const std::string& server, std::uint32_t partner,
                                     const crypto::DeviceIdentity& identity, const SessionEventSink& events,
                                     const ConnectOptions& options) {
    status(events, connect_text::asking_addresses(server));
    auto connection = reg::link_connection(server, options.link_authorities());
    if (!connection) co_return std::unexpected(connection.error().display());
    ProbeLog reporter = [events](const std::string& text) { status(events, text); };
    auto route = co_await connect_via_link(reporter, *connection, identity, options.link_root_key, partner,
                                           options.link);
    if (!route) co_return std::unexpected(explain_connect_error(route.error()));
    auto binding = route->binding;
    co_return Located{std::move(*route), binding, std::move(*connection)};
}

// The link path's race. Birthday probing first says where its probe got
// through: from another socket of ours, the race runs from that socket to
// the one address; from the route's own socket, the address it found joins
// the race as one more candidate.
awaitable<lan::DirectResult> race_link_path(const lan::DirectRequest& request, LinkRoute route,
                                            const ConnectOptions& options) {
    auto endpoint = route.endpoint;
    auto addresses = route.addresses;
    std::optional<lan::LateCandidate> late;
    if (route.birthday) {
        auto [sender, receiver] = runtime::OneShot<lan::SocketAddress>::make(co_await asio::this_coro::executor);
        late.emplace(std::move(receiver));
        auto won = co_await route.birthday->receive();
        lan::mark(options.link.timeline, won ? "birthday route" : "birthday none");
        if (won && won->endpoint.local_address().port() != route.socket->local_port()) {
            endpoint = won->endpoint;
            addresses = {won->address};
            late.reset();
        } else if (won) {
            sender.send(won->address);
        }
    }
    auto racing = lan::connect_candidates(request, endpoint, std::move(addresses), std::move(late), options.race);
    co_return co_await std::move(racing);
}

std::string hex_key(const crypto::PublicKey& key) { return base::to_hex(key); }

bool password_needed(const session::ActionList& actions) {
    for (const auto& action : actions)
        if (std::holds_alternative<session::action::PasswordNeeded>(action)) return true;
    return false;
}

session_event::Trust trust_of(session::Trust trust) {
    switch (trust) {
    case session::Trust::Pinned: return session_event::Trust::Pinned;
    case session::Trust::Bound: return session_event::Trust::Bound;
    default: return session_event::Trust::Unknown;
    }
}

// What one attempt's result means for the search: an outcome, or nothing
// with the attempt error grown, when the next address may be tried.
std::optional<ConnectOutcome> settle(lan::DirectResult result, const SessionEventSink& events,
                                     std::string& attempt_error, bool no_password) {
    if (!result) {
        auto& error = result.error();
        if (auto* connect = std::get_if<DirectConnectError::Connect>(&error.value)) {
            attempt_error = connect->text;
            return std::nullopt;
        }
        if (auto* tls = std::get_if<DirectConnectError::Tls>(&error.value)) {
            attempt_error = "QUIC: " + tls->text;
            return std::nullopt;
        }
        if (auto* changed = std::get_if<DirectConnectError::IdentityChanged>(&error.value)) {
            if (events) events(session_event::IdentityChanged{hex_key(changed->pinned), hex_key(changed->presented)});
            return out::Finished{};
        }
        return out::Failed{error.display()};
    }
    auto& outcome = *result;
    if (!outcome.opened() || !outcome.session) {
        // The agent asked for a password and this side had none to give.
        const bool needed = password_needed(outcome.actions) || no_password;
        if (events) events(session_event::Failed{outcome.value, refusal_text(outcome.value, needed)});
        return out::Finished{};
    }
    session_event::Open open;
    open.permissions = outcome.value;
    open.transport = outcome.transport;
    open.address = outcome.address ? lan::socket_address_text(*outcome.address) : std::string();
    open.computer = outcome.peer.name;
    open.trust = trust_of(outcome.trust.trust);
    if (events) events(std::move(open));
    return out::Opened{std::move(*outcome.session), outcome.peer.capabilities, outcome.value,
                       outcome.agent_key.value_or(crypto::PublicKey{})};
}

awaitable<ConnectOutcome> try_addresses(lan::DirectRequest& request, const AddressList& list,
                                        const SessionEventSink& events, const ConnectOptions& options) {
    std::string attempt_error = "no address";
    for (const auto& address : list.addresses) {
        status(events, connect_text::connecting_to(address));
        if (request.settings.target_partner_id == 0) request.target_address = lan::socket_address_text(address);
        auto attempt = lan::connect_address(request, address, options.use_quic, options.use_tcp, options.address);
        auto result = co_await std::move(attempt);
        if (auto done = settle(std::move(result), events, attempt_error, request.password.empty())) co_return std::move(*done);
    }
    co_return out::Failed{connect_text::did_not_answer(attempt_error)};
}

}  // namespace

awaitable<std::expected<lan::SocketAddress, std::string>> parse_target(std::string trimmed) {
    auto form = read_target(trimmed);
    if (auto* address = std::get_if<lan::SocketAddress>(&form)) co_return *address;
    auto name = std::get<HostName>(std::move(form));
    // The system resolver cannot be stopped: it runs on the blocking pool
    // into a one-shot, so that dropping this wait leaves it to finish into
    // nothing while the runtime goes on.
    auto [sender, receiver] = runtime::OneShot<lan::SocketAddress>::make(co_await asio::this_coro::executor);
    auto resolve = [sender = std::move(sender), name = std::move(name)]() mutable {
        asio::io_context io;
        asio::ip::udp::resolver resolver(io);
        boost::system::error_code ec;
        auto found = resolver.resolve(name.name, std::to_string(name.port), ec);
        if (!ec && !found.empty()) sender.send(found.begin()->endpoint());
    };
    asio::post(runtime::shared_runtime().blocking_pool(), std::move(resolve));
    auto resolved = co_await receiver.receive();
    if (!resolved) co_return std::unexpected(unknown_target_text(trimmed));
    co_return lan::canonical_address(*resolved);
}

// (GCC 12 at -O1 pairs the coroutine frame's aligned allocation with its
// class operator delete here and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<ConnectOutcome> connect_session(const SessionRequest& request, SessionEventSink events,
                                          ConnectOptions options) {
    // The identity file is read (or made) on the blocking pool.
    const std::filesystem::path folder = request.dir;
    // (in an optional: the pool's hand-back needs a default value)
    auto loading = [folder] { return std::optional(load_identity(folder)); };
    auto loaded = *co_await runtime::run_blocking(std::move(loading));
    if (!loaded) co_return out::Failed{loaded.error()};
    auto identity = std::make_shared<const crypto::TlsIdentity>(std::move(*loaded));

    const std::string target(reg::trim_white_space(request.target));
    const auto partner = reg::parse_partner_id(target);
    lan::mark(options.link.timeline, "identity");
    Location located;
    if (partner && !request.server) {
        co_return out::Failed{connect_text::needs_server};
    } else if (!partner) {
        auto parsing = parse_target(target);
        auto address = co_await std::move(parsing);
        if (!address) co_return out::Failed{address.error()};
        located = Located{AddressList{{*address}}, std::nullopt, std::nullopt};
    } else if (!reg::is_link_service(*request.server, options.link_host, options.link_port)) {
        auto asking = ask_organisation(request, *request.server, *partner, events, options);
        located = co_await std::move(asking);
    } else {
        auto asking = ask_link_service(*request.server, *partner, identity->identity, events, options);
        located = co_await std::move(asking);
    }
    if (!located) co_return out::Failed{std::move(located.error())};

    lan::DirectRequest direct;
    direct.settings = hello_settings(request, partner.value_or(0));
    direct.password = request.password;
    direct.accepted_identity = accepted_identity(request.accept_identity);
    direct.pins = std::make_shared<const crypto::PinStore>(crypto::PinStore{folder / "pins.txt"});
    if (const auto& b = located->binding)
        direct.binding = session::ServerBindingSummary{b->identity_key, b->expires_at, b->partner_id, b->device_kind};
    direct.identity = identity;
    if (partner && request.token && located->server)
        direct.grant_source = grant_source(*located->server, *request.token, events, options.grant_limit);

    if (auto* list = std::get_if<AddressList>(&located->path)) {
        auto trying = try_addresses(direct, *list, events, options);
        co_return co_await std::move(trying);
    }
    auto& route = std::get<LinkRoute>(located->path);
    // Both NATs hard and no address past them: a race could only time out.
    if (route.addresses.empty() && !route.birthday) co_return out::Failed{connect_text::no_direct_path("no candidate")};
    status(events, connect_text::connecting_directly);
    auto racing = race_link_path(direct, std::move(route), options);
    auto result = co_await std::move(racing);
    std::string attempt_error = "no candidate";
    if (auto done = settle(std::move(result), events, attempt_error, request.password.empty())) {
        lan::mark(options.link.timeline, "settled");
        co_return std::move(*done);
    }
    co_return out::Failed{connect_text::no_direct_path(attempt_error)};
}
#pragma GCC diagnostic pop

}  // namespace bv::client
