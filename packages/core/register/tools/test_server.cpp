// A registration server for tests: every endpoint of the core's server API
// and the line, over the same TLS layer and Beast, with its own root key,
// server key and certificate authority. See --help.

#include <bv/crypto/constants.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/crypto/tls_web.hpp>
#include <bv/register/api.hpp>
#include <bv/register/http.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/register/line.hpp>
#include <bv/register/tls_stream.hpp>

#include "test_server/app_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using bv::base::Bytes;
using bv::base::ByteView;
using nlohmann::json;
using namespace bv;

namespace {

constexpr const char* help_text = R"(bv_register_test_server: a registration server for tests, on loopback.

  --answer PATH=KIND  answer requests for PATH (exact, e.g. /api/info) with
                      KIND instead of serving them; repeatable. KIND is an
                      HTTP status (404, 409, 504, 403, 401, 201, ...) with an
                      ApiError body, "text" (500 with a plain-text body),
                      "empty" (500 with no body), "shape" (200 with a body of
                      another shape), "huge" (200 with a 2 MiB body),
                      "silent" (read the request, never answer) or "forge"
                      (401 with an ApiError whose text holds a line break).
  --line KIND         what the line does after its welcome: "serve" (default:
                      pongs, relayed offers), "close" (a close frame), "binary"
                      (a binary and a ping frame, then serve), "bad-utf8" (a text
                      frame that is not UTF-8), "drop" (serve until the first
                      pong is written, then a close frame).
  --heartbeat S       heartbeat_s of hello replies (default 60).
  --binding KIND      the binding of hello and assign replies: "good"
                      (default), "other-key" (names another identity key),
                      "other-partner" (names another partner id) or "expired"
                      (its lifetime ended a day ago).
  --account NAME      an account name of hello and assign replies; repeatable.
                      Without one, hello replies name none and assign replies
                      "alice". Assign needs the token "good-token" (else 403).
  --error-text TEXT   the error text of the ApiError bodies of --answer.
  --pong-delay MS     wait MS milliseconds before each pong on the line.
  --ping-s S          ping_s of the line's welcome (default 30).
  --controller-ip T   the "controller_ip" of relayed offers (default the address
                      the connect request came from, IPv4 unmapped).
  --controller-key T  the "controller_identity_key" of relayed offers (default
                      the signer's key in hex).
  --connect-stand-in LINES
                      answer /api/connect itself, as the host would through
                      its line: LINES are the host's candidate lines joined by
                      "|"; the target must have said hello before.
  --connect-reply KIND  what that answer holds: "ok" (default), "other-binding"
                      (the binding of another computer that said hello),
                      "bad-binding" (no binding), "expired-binding" (its
                      lifetime ended a day ago), "other-session" (the session
                      with its last digit changed) or "other-partner". Without
                      --connect-stand-in, relayed connects take "other-binding"
                      (a valid binding of another computer with another key) and
                      "other-key" (a binding of the target naming another key).
  --cert-ip IP        one more IP address the certificate names; repeatable.
  --lookup-address A  an address of lookup replies, in order; repeatable
                      (default 127.0.0.1 alone).
  --lookup-port P     the port of lookup replies (default 47810).
  --lookup-binding K  the binding of lookup replies: "good" (default),
                      "other-partner" (the computer's key under another
                      partner id) or "other-key" (another key).
  --tickets N         send N TLS 1.3 session tickets ahead of every reply, in
                      the same write.
  --keep-alive        serve the next request on the connection after a reply,
                      as long as the client keeps it open (HTTP/1.1 keep-alive).

The application's side (accounts, book, linked computers, administration):
  --user NAME:PASSWORD[:admin]
                      an account that exists from the start; repeatable.
                      Sign-up makes more (never administrators). Five wrong
                      passwords lock an account for 300 s (its locked_until).
  --link-mode         user names must be e-mail addresses (the link service).
  --two-step          sign-in and sign-up answer {"two_step": true, "challenge",
                      "sent_to"}; the code is printed as "code <challenge> <code>".
                      /api/login/verify answers 401 with "tries_left", 429 when
                      none are left and 410 once the code's lifetime passed.
  --code-lifetime-ms MS  a code's lifetime (default 600000).
  --code-tries N      wrong codes allowed for one challenge (default 3).
  --book-missing      the book's paths answer 404.
  --computer ID:NAME  a registered computer, linked to nobody; repeatable.
                      Hosts that say hello are registered too, and an assign
                      with a signed-in account's token links them to it.
  --web               the web API too: /api/notifications (with read_at),
                      /api/notifications/read, /api/profile/notification-settings
                      and /releases/latest.json.
  --notice KIND:TITLE a notification of the web API; repeatable.
  --release-version V the version of the release feed (none without it).
  --release-download PLATFORM=ADDRESS
                      a download of the release feed ("null" for none); repeatable.
  --log-requests      print "request {method, path, authorization, user_agent,
                      body}" (JSON) for each request.
  --answer kinds for the application also: "blank" (200 without a body),
                      "bad-utf8" (200 with a body that is not UTF-8), "portless"
                      (200 with a list of one computer without "port"), "html"
                      (200 with an HTML page) and "html:STATUS" (that status
                      with an HTML page).
  --help              this text.

Listens on port 0 of the IPv6 any-address (dual stack) and prints one line:
  port <port> root <root key hex> ca <CA certificate DER hex> pin <server certificate fingerprint hex>
Its certificate (ECDSA P-256, signed by its own CA) names localhost, 127.0.0.1,
::1 and each --cert-ip. Signed requests need valid x-bv-identity and x-bv-signature headers
under the agent request label and a time_ms (or x-bv-time on the line) within
five minutes of the server's clock; refusals are 401 with an ApiError body.
SIGUSR1 makes it refuse connections (each is reset at once) and prints
"stopped"; SIGUSR2 serves again and prints "listening"; SIGHUP gives it a new
CA and certificate (same keys otherwise) and prints "renewed <pin>".
/api/connect relays an offer on the target's line and waits up to 10 s.
)";

std::uint64_t now_s() { return std::uint64_t(std::time(nullptr)); }
// binding_hex gives a binding one day of life from its issue, so one issued 172800 s ago ended
// 86400 s ago.
constexpr std::uint64_t expired_age_s = 2 * 86400;
std::uint64_t now_ms() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Ends the whole server with status 2 on failure. The message goes to standard error, because
// tests read standard output line by line and wait for known words there.
template <typename T>
T must(crypto::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "test server: %s: %s\n", what, r.error().display().c_str());
        std::exit(2);
    }
    return std::move(*r);
}

// One open line. It lives in the frame of run_line while Server::lines and the pong coroutines
// point to it, so run_line must not return while one of them still uses it.
struct LineSession {
    websocket::stream<reg::TlsStream&>* ws = nullptr;
    // Beast allows one write at a time on a stream; line_write takes this flag for the length of
    // its write.
    bool writing = false;
    int pongs_due = 0;  // delayed pongs still to be written
    // Each slot is shared with the relay_connect call that polls it and stays empty until the
    // host's answer arrives.
    std::map<std::string, std::shared_ptr<std::optional<json>>> waiting;  // offer id -> answer
};

// Everything the coroutines share. One thread runs them all, so the maps need no lock, but
// whatever is read before a co_await may have changed after it. The root and server keys last as
// long as the process, while `tls` is replaced whenever the certificate is renewed.
struct Server {
    crypto::DeviceIdentity root = must(crypto::generate_identity(), "root key");
    crypto::DeviceIdentity server_key = must(crypto::generate_identity(), "server key");
    crypto::TlsConfig tls;
    std::map<std::string, std::string> answers;  // path -> kind
    std::string line_kind = "serve";
    std::uint64_t heartbeat = 60;
    // The inverse of `identities`; partner_of fills both together.
    std::map<std::string, std::uint32_t> partners;  // identity hex -> id
    std::map<std::uint32_t, std::string> identities;
    std::map<std::uint32_t, LineSession*> lines;
    std::uint64_t offers = 0;
    // What tests of the host's line task change.
    struct LineOptions {
        std::chrono::milliseconds pong_delay{0};
        std::uint64_t ping_s = 30;
        std::optional<std::string> controller_ip;
        std::optional<std::string> controller_key;
    } line_options;
    std::optional<std::vector<std::string>> stand_in_lines;  // --connect-stand-in
    std::string stand_in_reply = "ok";
    std::vector<std::string> cert_ips;  // --cert-ip
    std::vector<std::string> lookup_addresses;  // --lookup-address
    std::uint16_t lookup_port = 47810;          // --lookup-port
    std::string lookup_binding = "good";        // --lookup-binding
    unsigned tickets = 0;               // --tickets
    bool keep_alive = false;            // --keep-alive
    reg::test_server::AppOptions app_options;
    std::unique_ptr<reg::test_server::AppSide> app;  // made once the options are read

    // What hello and assign replies say, and how chosen errors read.
    struct Replies {
        std::string binding = "good";
        std::optional<std::vector<std::string>> accounts;
        std::optional<std::string> error_text;
        // Looked at by accept_loop for each new socket; connections accepted earlier go on.
        bool refusing = false;  // every connection reset at once
    } replies;
    // The binding a hello or assign reply carries, as --binding asks.
    std::string reply_binding_hex(std::uint32_t partner) {
        // at() throws for an unknown partner; the hello and assign branch calls partner_of first,
        // so the entry exists by then.
        const auto key = base::from_hex(identities.at(partner)).value_or(Bytes{});
        // The altered bindings are still correctly signed. A client notices them only by comparing
        // partner id, key and lifetime, which a check of the signature alone would not reveal.
        if (replies.binding == "other-partner") return binding_hex(partner + 1, key);
        if (replies.binding == "expired") return binding_hex(partner, key, expired_age_s);
        if (replies.binding == "other-key") {
            // A new identity for each reply, so the wrong key also differs from one reply to the
            // next.
            const auto other = must(crypto::generate_identity(), "other key");
            return binding_hex(partner, Bytes(other.public_key().begin(), other.public_key().end()));
        }
        return binding_hex(partner, key);
    }
    json reply_accounts(bool assign) const {
        if (replies.accounts) return *replies.accounts;
        return assign ? json::array({"alice"}) : json::array();
    }

    crypto::Signed key_envelope() const {
        const auto& pk = server_key.public_key();
        // The same 7 is passed as key id wherever the server key signs a binding or a grant, so
        // these places have to change together. The purposes cover both uses.
        crypto::ServerKeyCert cert{7, Bytes(pk.begin(), pk.end()), crypto::purpose_bindings | crypto::purpose_grants,
                                   now_s() - 3600, now_s() + 30 * 86400};
        // Signed by the root and without a further signer: this is the end of the chain that
        // starts at a binding or grant.
        return sign(root, crypto::constants::server_key_label, crypto::encode_server_key_cert(cert), 0, nullptr);
    }
    // The label is part of what is signed, so a signature made for a binding does not pass for a
    // grant or a key certificate. `signer`, when given, is copied into the result, and the
    // caller's object need not outlive the call.
    static crypto::Signed sign(const crypto::DeviceIdentity& key, std::string_view label, Bytes payload,
                               std::uint32_t key_id, const crypto::Signed* signer) {
        // Has to come before the next statement, which moves `payload` away.
        auto sig = crypto::sign_labeled(key, base::as_bytes(label), payload);
        crypto::Signed out(std::move(payload), key_id, Bytes(sig.begin(), sig.end()));
        if (signer) out.signer = std::make_unique<crypto::Signed>(*signer);
        return out;
    }
    // A day's binding issued `age_s` ago: two days old has expired.
    std::string lookup_binding_hex(std::uint32_t partner) const {
        // Chosen apart from the binding of hello replies, so a host can hold a good binding while
        // lookups of the same computer return a wrong one.
        const auto key = base::from_hex(identities.at(partner)).value_or(Bytes{});
        if (lookup_binding == "other-partner") return binding_hex(partner + 1, key);
        if (lookup_binding == "other-key") {
            const auto other = must(crypto::generate_identity(), "other key");
            return binding_hex(partner, Bytes(other.public_key().begin(), other.public_key().end()));
        }
        return binding_hex(partner, key);
    }
    std::string binding_hex(std::uint32_t partner, std::uint64_t age_s = 0) const {
        return binding_hex(partner, base::from_hex(identities.at(partner)).value_or(Bytes{}), age_s);
    }
    std::string binding_hex(std::uint32_t partner, const Bytes& key, std::uint64_t age_s = 0) const {
        crypto::BindingRecord record{partner, key, 1, now_s() - age_s, now_s() - age_s + 86400};
        // The server key's certificate travels inside the binding, so a client that knows just the
        // root key can check the certificate first and then the record.
        auto signer = key_envelope();
        return base::to_hex(crypto::encode_signed(
            sign(server_key, crypto::constants::binding_label, crypto::encode_binding_record(record), 7, &signer)));
    }
    std::uint32_t partner_of(const std::string& identity) {
        // The size is taken before the insertion: the first identity gets 123456789, the second
        // 123456790. A known identity keeps its number, so hello, assign and the line of one
        // computer all lead to the same partner.
        auto [it, fresh] = partners.try_emplace(identity, std::uint32_t(123456789 + partners.size()));
        if (fresh) identities[it->second] = identity;
        return it->second;
    }
};

using reg::test_server::api_error;
using reg::test_server::reply;
using reg::test_server::Request;
using reg::test_server::Response;

// The identity key hex of a correctly signed request over `message`, or none.
std::optional<std::string> signer_of(const Request& req, std::string_view message) {
    auto identity = std::string(req["x-bv-identity"]);
    auto signature = base::from_hex(std::string(req["x-bv-signature"]));
    auto key = reg::parse_hex32(identity);
    // A missing header reads as empty text and ends here or at the signature check, so callers see
    // one result for absent, malformed and wrong signatures.
    if (!key || !signature) return std::nullopt;
    if (!crypto::verify_labeled(*key, base::as_bytes(crypto::constants::agent_request_label), base::as_bytes(message),
                                *signature))
        return std::nullopt;
    // Encoded again from the key's bytes, so the text that serves as a map key does not depend on
    // how the header spelled it.
    return base::to_hex(*key);
}

bool fresh_time(std::uint64_t ms) {
    const std::uint64_t now = now_ms(), window = 5 * 60 * 1000;
    // Written with additions because an unsigned difference would wrap. With a window of 300000
    // ms, a time exactly 300000 ms old passes and one of 300001 ms does not. A huge `ms` may wrap
    // the first sum, but the second comparison then refuses it.
    return ms + window >= now && ms <= now + window;
}

std::string signed_text(const Request& req, std::string_view second) {
    // The zero byte marks where the target ends, so characters cannot move between target and
    // second part and still give the same message. It is built with a count because a literal "\0"
    // would convert to an empty string.
    return std::string(req.target()) + std::string(1, '\0') + std::string(second);
}

// Gives none for a kind it does not know, and exchange then serves the request as usual. "silent"
// is handled by exchange before this is called.
std::optional<Response> chosen_answer(const Server& s, const std::string& kind) {
    if (kind == "text") return reply(500, "plain failure text", "text/plain");
    if (kind == "empty") return reply(500, "");
    if (kind == "shape") return reply(200, R"({"something":"else"})");
    // 2 << 20 is 2097152 bytes, the 2 MiB of the help text.
    if (kind == "huge") return reply(200, std::string(2 << 20, 'x'));
    // What follows the line break is shaped like a log entry, so a client that logs the server's
    // text unescaped would show one entry too many.
    if (kind == "forge") return api_error(401, "refused\n20000 00:00:00 line      forged");
    if (kind == "blank") return reply(200, "");
    if (kind == "portless")
        return reply(200, R"([{"partner_id":123456789,"name":"a","online":true,"last_seen":1,"addresses":[]}])");
    if (kind == "bad-utf8") return reply(200, "{\"a\": \"\xff\xfe\"}");
    // "html" has four characters and takes status 200; in "html:502" the text from position 5 on,
    // "502", is the status.
    if (kind.starts_with("html"))
        return reply(kind.size() > 5 ? unsigned(std::stoul(kind.substr(5))) : 200,
                     "<html><body>Bad gateway</body></html>", "text/html");
    // Comes after the named kinds; "404" becomes status 404 with the text "chosen error 404",
    // unless --error-text replaces that.
    if (!kind.empty() && std::isdigit(static_cast<unsigned char>(kind[0])))
        return api_error(unsigned(std::stoul(kind)), s.replies.error_text.value_or("chosen error " + kind));
    return std::nullopt;
}

// The one way for JSON messages onto a line, shared by the read loop, delayed pongs and relayed
// offers, which may all want to write at once. `text` is taken by value so that it lives in this
// frame until the write has finished. A failed write is not reported to the caller.
awaitable<void> line_write(LineSession& line, std::string text) {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (line.writing) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
    }
    // Nothing suspends between the loop's last check and this line, so on one thread two writers
    // cannot both get through.
    line.writing = true;
    // Set before each write because the "binary" kind switches the stream to binary frames.
    line.ws->text(true);
    boost::system::error_code ec;
    co_await line.ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    line.writing = false;
}

// After the chosen delay, without holding up the reads; the line waits
// for its due pongs before it goes.
awaitable<void> send_pong(Server& s, LineSession& line) {
    // Raised before the delay and lowered after the write, so the count covers the whole time in
    // which this coroutine uses `line`.
    ++line.pongs_due;
    if (s.line_options.pong_delay.count() > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor, s.line_options.pong_delay);
        co_await wait.async_wait(asio::use_awaitable);
    }
    std::string pong = R"({"type":"pong"})";
    co_await line_write(line, std::move(pong));
    --line.pongs_due;
}

// run_line calls this last: its return destroys the stream and the session that pending send_pong
// coroutines still refer to.
awaitable<void> pongs_written(LineSession& line) {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (line.pongs_due > 0) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
    }
}

// The connect request's source as a relayed offer names it: what the
// host's probing may aim at is the address the server saw.
std::string seen_ip(const tcp::endpoint& from) {
    auto ip = from.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip.to_string();
}

// The binding a relayed connect reply carries, as --connect-reply asks.
std::string relayed_binding_hex(Server& s, std::uint32_t partner) {
    const auto other = [] {
        const auto key = must(crypto::generate_identity(), "other key");
        return Bytes(key.public_key().begin(), key.public_key().end());
    };
    if (s.stand_in_reply == "other-binding") return s.binding_hex(partner + 1, other());
    if (s.stand_in_reply == "other-key") return s.binding_hex(partner, other());
    return s.binding_hex(partner);
}

// Joins two connections: the request comes in on the controller's, the offer goes out on the
// host's line, and run_line there puts the host's answer into the slot this coroutine polls.
awaitable<Response> relay_connect(Server& s, const Request& req, const tcp::endpoint& from) {
    auto signer = signer_of(req, signed_text(req, req.body()));
    // With exceptions off, a body that is not JSON becomes a discarded value, which the next check
    // refuses together with a bad signature.
    json body = json::parse(req.body(), nullptr, false);
    // The order matters: `time_ms` is looked up only once it is known to exist, and read as a
    // number only once it is known to be unsigned, which rules out negative numbers, fractions and
    // strings.
    if (!signer || body.is_discarded() || !body.contains("time_ms") || !body["time_ms"].is_number_unsigned() ||
        !fresh_time(body["time_ms"].get<std::uint64_t>()))
        co_return api_error(401, "bad signature");
    const auto partner = body.value("partner_id", 0u);
    auto line = s.lines.find(partner);
    if (line == s.lines.end()) co_return api_error(404, "that computer is not online");
    const std::string id = "offer-" + std::to_string(++s.offers);
    auto slot = std::make_shared<std::optional<json>>();
    // Entered before the offer is written, so the answer finds its slot however fast the host
    // replies.
    line->second->waiting[id] = slot;
    json offer{{"type", "offer"},
               {"id", id},
               {"controller_identity_key", s.line_options.controller_key.value_or(*signer)},
               {"controller_ip", s.line_options.controller_ip.value_or(seen_ip(from))},
               {"candidates", body.value("candidates", json::array())},
               {"session", body.value("session", "")}};
    co_await line_write(*line->second, offer.dump());
    // From here on `line` is no longer touched, as the host may leave during the wait; the slot is
    // held by this frame as well and stays valid.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // 1000 rounds of 10 ms make the 10 s limit; an answer is noticed at the next round.
    for (int i = 0; i < 1000 && !*slot; ++i) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
    }
    if (!*slot) co_return api_error(504, "the computer did not answer");
    json out;
    out["partner_id"] = partner;
    out["binding"] = relayed_binding_hex(s, partner);
    out["candidates"] = (**slot).value("candidates", json::array());
    // Returned from the request, not from the host's answer.
    out["session"] = body.value("session", "");
    co_return reply(200, out.dump());
}

// --connect-stand-in: the host's answer without a line, changed as
// --connect-reply asks.
Response stand_in_connect(Server& s, const Request& req) {
    // Signature and time are checked just as for a relayed connect, so a client meets the same
    // refusals in both modes.
    auto signer = signer_of(req, signed_text(req, req.body()));
    json body = json::parse(req.body(), nullptr, false);
    if (!signer || body.is_discarded() || !body.contains("time_ms") || !body["time_ms"].is_number_unsigned() ||
        !fresh_time(body["time_ms"].get<std::uint64_t>()))
        return api_error(401, "bad signature");
    const auto partner = body.value("partner_id", 0u);
    // A known identity is enough here, whereas the relay needs an open line.
    if (!s.identities.contains(partner)) return api_error(404, "that computer is not online");
    const auto& kind = s.stand_in_reply;
    auto bound = partner;
    if (kind == "other-binding") {
        // The loop does not stop at the first match, and the map is ordered, so the highest other
        // id wins: with 123456789 to 123456791 known, a target of 123456791 is answered with the
        // binding of 123456790.
        for (const auto& [id, key] : s.identities)
            if (id != partner) bound = id;
        if (bound == partner) return api_error(500, "no other computer said hello");
    }
    std::string session = body.value("session", "");
    // The last digit becomes '0', or '1' if it was '0', so it always differs: "ab3f" turns into
    // "ab30". An empty session stays empty.
    if (kind == "other-session" && !session.empty()) session.back() = session.back() == '0' ? '1' : '0';
    json out;
    out["partner_id"] = kind == "other-partner" ? partner + 1 : partner;
    // "00" is valid hex but far too short for a signed record, so decoding the binding has to
    // fail, not its signature check. The other kinds give a well-formed binding.
    out["binding"] = kind == "bad-binding"       ? std::string("00")
                     : kind == "expired-binding" ? s.binding_hex(bound, expired_age_s)
                                                 : s.binding_hex(bound);
    // Relies on serve calling this function only when the lines were set.
    out["candidates"] = *s.stand_in_lines;
    out["session"] = session;
    return reply(200, out.dump());
}

// Tries the core's endpoints first, then the application's side, then answers 404. `path` is the
// whole target, so a query string makes an exact comparison fail and the request passes on to the
// application.
awaitable<Response> serve(Server& s, const Request& req, const tcp::endpoint& from) {
    const std::string path(req.target());
    if (path == "/api/info") co_return reply(200, json{{"root_key", base::to_hex(s.root.public_key())}, {"name", "test"}, {"version", "1"}}.dump());
    if (path == "/api/agent/hello" || path == "/api/agent/assign") {
        auto signer = signer_of(req, signed_text(req, req.body()));
        json body = json::parse(req.body(), nullptr, false);
        if (!signer || body.is_discarded() || !body.contains("time_ms") || !body["time_ms"].is_number_unsigned() ||
            !fresh_time(body["time_ms"].get<std::uint64_t>()))
            co_return api_error(401, "bad signature");
        const bool assign = path == "/api/agent/assign";
        const auto partner = s.partner_of(*signer);
        // The fixed token passes without the application being asked; with any other token,
        // app->assign both decides and does the linking.
        if (assign && body.value("token", json()) != "good-token" &&
            !s.app->assign(partner, body.value("token", std::string())))
            co_return api_error(403, "not signed in");
        if (!assign) s.app->computer_said_hello(partner, body, s.lines.contains(partner));
        json out;
        out["partner_id"] = partner;
        out["binding"] = s.reply_binding_hex(partner);
        out["root_key"] = base::to_hex(s.root.public_key());
        out["heartbeat_s"] = s.heartbeat;
        out["accounts"] = s.reply_accounts(assign);
        co_return reply(200, out.dump());
    }
    if (path.starts_with("/api/lookup/")) {
        // "/api/lookup/" has 12 characters; the rest must parse as a partner id.
        const auto id = reg::parse_partner_id(path.substr(12));
        if (!id || !s.identities.contains(*id)) co_return api_error(404, "unknown computer");
        json out{{"partner_id", *id},       {"name", "host"},     {"online", s.lines.contains(*id)},
                 {"last_seen", now_s()},
                 {"addresses", s.lookup_addresses.empty() ? std::vector<std::string>{"127.0.0.1"} : s.lookup_addresses},
                 {"port", s.lookup_port},
                 {"binding", s.lookup_binding_hex(*id)}};
        co_return reply(200, out.dump());
    }
    if (path == "/api/grant") {
        // Grants are asked for by a signed-in account, so this checks the bearer token and not the
        // x-bv headers of the agent.
        if (req[http::field::authorization] != "Bearer good-token") co_return api_error(403, "not signed in");
        json body = json::parse(req.body(), nullptr, false);
        if (body.is_discarded()) co_return api_error(400, "bad body");
        const auto target = body.value("target_partner_id", 0u);
        if (!s.identities.contains(target)) co_return api_error(404, "unknown computer");
        crypto::AccountGrant g;
        // Text that is not hex goes into the grant as an empty key and is not refused here; the
        // same holds for `auth_binding` below.
        g.controller_identity_key = base::from_hex(body.value("controller_identity_key", "")).value_or(Bytes{});
        g.target_partner_id = target;
        g.target_identity_key = base::from_hex(s.identities.at(target)).value_or(Bytes{});
        g.account_id = 42;
        g.permissions = body.value("permissions", 0u);
        g.issued_at = now_s();
        // A grant lives for 30 s, so a client has to use it soon after asking.
        g.expires_at = now_s() + 30;
        // Sized first, because random_bytes fills the buffer it is given.
        g.nonce = Bytes(16, 0);
        crypto::random_bytes(g.nonce);
        g.auth_binding = base::from_hex(body.value("auth_binding", "")).value_or(Bytes{});
        g.account_name = "alice";
        auto signer = s.key_envelope();
        // Signed like a binding, under its own label: server key, key id 7 and the root-signed
        // certificate of that key enclosed.
        auto grant = Server::sign(s.server_key, crypto::constants::grant_label, crypto::encode_account_grant(g), 7, &signer);
        co_return reply(200, json{{"grant", base::to_hex(crypto::encode_signed(grant))}}.dump());
    }
    // Has to stand before the relay, which would otherwise look for an open line and answer 404.
    if (path == "/api/connect" && s.stand_in_lines) co_return stand_in_connect(s, req);
    if (path == "/api/connect") co_return co_await relay_connect(s, req, from);
    if (auto answer = s.app->serve(req)) co_return std::move(*answer);
    co_return api_error(404, "no such endpoint");
}

// Serves one host's line from the upgrade to its end. The greeting and the chosen misbehaviour
// come first, then a loop that reads pings and answers, while offers are written to the same
// stream from relay_connect. It returns once the stream can no longer be used for HTTP.
awaitable<void> run_line(Server& s, reg::TlsStream& stream, Request req) {
    // An upgrade request has no body to sign, so the time header takes its place in the signed
    // text.
    auto signer = signer_of(req, signed_text(req, req["x-bv-time"]));
    const auto time = std::string(req["x-bv-time"]);
    const bool digits = !time.empty() && time.find_first_not_of("0123456789") == std::string::npos;
    websocket::stream<reg::TlsStream&> ws(stream);
    boost::system::error_code ec;
    // `digits` is tested before stoull runs, so an empty or non-numeric header ends in the 401 and
    // not in an exception.
    if (!signer || !digits || !fresh_time(std::stoull(time))) {
        auto refusal = api_error(401, "bad signature");
        // The WebSocket layer only refers to `stream` and has not accepted yet, so a plain HTTP
        // answer can still be written beneath it.
        co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    if (s.tickets > 0) stream.tls().send_tickets(s.tickets);  // they go out with the upgrade's answer
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto partner = s.partner_of(*signer);
    LineSession line{&ws};
    // From here relay_connect can find the line and lookup replies report the computer as online.
    s.lines[partner] = &line;
    json welcome;
    welcome["type"] = "welcome";
    welcome["partner_id"] = partner;
    welcome["ping_s"] = s.line_options.ping_s;
    co_await line_write(line, welcome.dump());
    if (s.line_kind == "close") {
        // The loop below still runs, but its first read on the closed stream fails and ends it.
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    } else if (s.line_kind == "bad-utf8") {
        ws.text(true);
        std::string bad = "{\"type\":\"??\"}";
        bad[9] = '\xff';
        bad[10] = '\xfe';
        co_await ws.async_write(asio::buffer(bad), asio::redirect_error(asio::use_awaitable, ec));
    } else if (s.line_kind == "binary") {
        ws.binary(true);
        const Bytes binary{1, 2};
        co_await ws.async_write(asio::buffer(binary), asio::redirect_error(asio::use_awaitable, ec));
        const websocket::ping_data payload;
        co_await ws.async_ping(payload, asio::redirect_error(asio::use_awaitable, ec));
        std::string notice = R"({"type":"notice","x":1})";
        // A text message after the binary and ping frames shows whether the client still reads the
        // line after them.
        co_await line_write(line, std::move(notice));
    }
    beast::flat_buffer buffer;
    // `ec` may already be set by the writes above, in which case nothing is read.
    while (!ec) {
        // async_read appends, so without this each message would be parsed together with those
        // before it.
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // value() throws on anything but an object, so other JSON is skipped first; the line stays
        // open for the next message.
        if (message.is_discarded() || !message.is_object()) continue;
        const std::string type = message.value("type", "");
        // This pong is awaited here and not spawned, so it is on its way before the close frame;
        // --pong-delay does not apply to it.
        if (type == "ping" && s.line_kind == "drop") {
            std::string pong = R"({"type":"pong"})";
            co_await line_write(line, std::move(pong));
            co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        if (type == "ping") asio::co_spawn(ws.get_executor(), send_pong(s, line), asio::detached);
        if (type == "answer") {
            // An answer with an unknown id is ignored. One that comes after the relay gave up
            // still fills its slot, but nobody reads it.
            auto waiting = line.waiting.find(message.value("id", ""));
            if (waiting != line.waiting.end()) *waiting->second = message;
        }
    }
    if (s.lines[partner] == &line) s.lines.erase(partner);
    co_await pongs_written(line);
}

// One request read, and answered unless it needs no answer; false when the
// connection goes no further.
awaitable<bool> exchange(Server& s, reg::TlsStream& stream, beast::flat_buffer& buffer, const tcp::endpoint& from) {
    Request req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // Done before an answer is chosen, so requests that get a fixed answer or none at all are
    // passed to the log too.
    s.app->log(req);
    // Tickets go out in the same write as the reply, as some servers send
    // them: a client must read the reply from the bytes it already has.
    auto write = [&](Response& response) -> awaitable<void> {
        if (s.tickets > 0) stream.tls().send_tickets(s.tickets);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    };
    const std::string path(req.target());
    // Looked up before the line and the normal endpoints, so --answer can also stand in for the
    // upgrade of the line.
    if (auto chosen = s.answers.find(path); chosen != s.answers.end()) {
        if (chosen->second == "silent") {
            // Hold the connection open without a word until the client leaves.
            co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
            co_return false;
        }
        if (auto response = chosen_answer(s, chosen->second)) {
            co_await write(*response);
            // The connection goes on only if the write succeeded, --keep-alive was given and the
            // client's request allows it.
            co_return !ec && s.keep_alive && req.keep_alive();
        }
    }
    if (path == reg::line_path && websocket::is_upgrade(req)) {
        co_await run_line(s, stream, std::move(req));
        // The stream has carried WebSocket frames by now, so no further HTTP request may be read
        // from it.
        co_return false;
    }
    auto response = co_await serve(s, req, from);
    co_await write(response);
    co_return !ec && s.keep_alive && req.keep_alive();
}

// One coroutine for each client, which owns the TLS stream for as long as exchange returns true.
awaitable<void> connection(Server& s, tcp::socket socket) {
    boost::system::error_code unknown;
    // The overload with an error code does not throw when the client has already gone; the reason
    // itself is of no interest.
    const auto from = socket.remote_endpoint(unknown);
    // Takes the settings as they are now, so a connection accepted after a renewal presents the
    // new certificate.
    auto session = crypto::TlsSession::create(s.tls);
    if (!session) co_return;
    reg::TlsStream stream(std::move(socket), std::move(*session));
    // The handshake gives back an error code, so a true value means failure.
    if (co_await stream.handshake()) co_return;
    // Kept across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    while (co_await exchange(s, stream, buffer, from)) {
    }
    boost::system::error_code ec;
    // Ends TLS in an orderly way; the result is ignored, as the client may have closed first.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> accept_loop(Server& s, tcp::acceptor& acceptor) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        if (s.replies.refusing) {
            // Lingering for zero seconds turns the close in the socket's destructor into a reset,
            // so the client sees an error at once and no orderly end.
            socket.set_option(asio::socket_base::linger(true, 0));
            continue;  // closed with a reset
        }
        asio::co_spawn(acceptor.get_executor(), connection(s, std::move(socket)), asio::detached);
    }
}

struct Certificates {
    Bytes ca_der, leaf_der;
};

std::vector<std::string> leaf_ips(const Server& s) {
    // Both loopback addresses are always named; those of --cert-ip are added to them.
    std::vector<std::string> ips{"127.0.0.1", "::1"};
    ips.insert(ips.end(), s.cert_ips.begin(), s.cert_ips.end());
    return ips;
}

// A new CA and server certificate, which the server presents from now on.
Certificates make_certificates(Server& s) {
    // Both keys are made anew on each call, so after a renewal neither the old CA nor the old pin
    // fits. The root and server keys are left alone, and bindings issued earlier still verify.
    auto ca_key = must(crypto::generate_private_key(crypto::KeyKind::EcdsaP256), "CA key");
    auto leaf_key = must(crypto::generate_private_key(crypto::KeyKind::EcdsaP256), "server key");
    const auto now = now_s();
    crypto::CertificateRequest ca_request{"test registration CA", {}, {}, true, now - 3600, now + 86400, 1};
    // No issuer and its own key: the CA certificate signs itself, whereas the server's below is
    // issued by `ca` with `ca_key`.
    Bytes ca_der = must(crypto::issue_certificate(ca_request, ca_key, nullptr, ca_key), "CA certificate");
    auto ca = must(crypto::X509Certificate::from_der(ca_der), "CA certificate");
    crypto::CertificateRequest leaf_request{"localhost", {"localhost"}, leaf_ips(s), false,
                                            now - 3600, now + 86400, 2};
    Bytes leaf_der = must(crypto::issue_certificate(leaf_request, leaf_key, &ca, ca_key), "server certificate");
    // TLS wants the server's own certificate first and its issuer after it.
    std::vector<Bytes> chain{leaf_der, ca_der};
    s.tls = must(crypto::web_server_tls_config(chain, leaf_key, {"http/1.1"}), "TLS settings");
    if (s.tickets > 0) {
        // The settings sit behind a shared pointer, so a changed copy takes their place and other
        // holders keep what they have.
        auto web = std::make_shared<crypto::WebSettings>(*s.tls.web);
        web->tickets = true;
        s.tls.web = std::move(web);
    }
    return {std::move(ca_der), std::move(leaf_der)};
}

// A server that goes away and comes back at the same address, or changes
// its certificate, for clients that must notice each. The port stays held
// throughout, so no other server can take it meanwhile.
void control_on_signals(Server& s, asio::signal_set& signals) {
    // One wait delivers one signal, so the handler arms itself again at its end; the call only
    // registers the next wait and does not nest. An error means the wait was cancelled, and then
    // it stops. Both references point to objects in main.
    signals.async_wait([&s, &signals](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        if (signal == SIGUSR1) {
            // The state changes before the word is printed, as a test that has read "stopped"
            // counts on the next connection being reset. std::endl is needed because output to a
            // pipe is buffered and the test would wait for the line.
            s.replies.refusing = true;
            std::cout << "stopped" << std::endl;
        } else if (signal == SIGUSR2) {
            s.replies.refusing = false;
            std::cout << "listening" << std::endl;
        } else if (signal == SIGHUP) {
            // make_certificates has replaced the TLS settings by the time the line is complete, so
            // the pin printed is the one new connections meet.
            std::cout << "renewed " << base::to_hex(crypto::key_digest(make_certificates(s).leaf_der)) << std::endl;
        }
        control_on_signals(s, signals);
    });
}

}  // namespace

int main(int argc, char** argv) {
    Server s;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves `i` past it, so the loop does not read it as an
        // option. Each call uses up one argument, hence the branches that need the value twice
        // keep it in a variable.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help") {
            std::fputs(help_text, stdout);
            return 0;
        } else if (arg == "--answer") {
            auto v = value();
            auto eq = v.find('=');
            // The comma operator prints the usage and then returns 2; the other options that need
            // a separator do the same.
            if (eq == std::string::npos) return std::fprintf(stderr, "--answer PATH=KIND\n"), 2;
            // Split at the first '=': "/api/info=404" maps "/api/info" to "404". A later --answer
            // for the same path replaces the earlier one.
            s.answers[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (arg == "--line") {
            s.line_kind = value();
        } else if (arg == "--heartbeat") {
            s.heartbeat = std::stoull(value());
        } else if (arg == "--binding") {
            s.replies.binding = value();
        } else if (arg == "--account") {
            // Merely being set matters: reply_accounts then uses this list for hello and assign
            // alike and drops its defaults.
            if (!s.replies.accounts) s.replies.accounts.emplace();
            s.replies.accounts->push_back(value());
        } else if (arg == "--error-text") {
            s.replies.error_text = value();
        } else if (arg == "--pong-delay") {
            s.line_options.pong_delay = std::chrono::milliseconds(std::stoull(value()));
        } else if (arg == "--ping-s") {
            s.line_options.ping_s = std::stoull(value());
        } else if (arg == "--controller-ip") {
            s.line_options.controller_ip = value();
        } else if (arg == "--controller-key") {
            s.line_options.controller_key = value();
        } else if (arg == "--connect-stand-in") {
            std::vector<std::string> lines;
            const std::string all = value();
            for (std::size_t start = 0, bar; start <= all.size(); start = bar + 1) {
                bar = std::min(all.find('|', start), all.size());
                if (bar > start) lines.push_back(all.substr(start, bar - start));
            }
            s.stand_in_lines = std::move(lines);
        } else if (arg == "--cert-ip") {
            s.cert_ips.push_back(value());
        } else if (arg == "--lookup-address") {
            s.lookup_addresses.push_back(value());
        } else if (arg == "--lookup-binding") {
            s.lookup_binding = value();
        } else if (arg == "--lookup-port") {
            s.lookup_port = std::uint16_t(std::stoul(value()));
        } else if (arg == "--tickets") {
            s.tickets = unsigned(std::stoul(value()));
        } else if (arg == "--keep-alive") {
            s.keep_alive = true;
        } else if (arg == "--connect-reply") {
            s.stand_in_reply = value();
        } else if (arg == "--user") {
            const auto v = value();
            // The first colon ends the name, so a password may hold colons: "ann:a:b:admin" is
            // user "ann" with password "a:b" as administrator.
            const auto colon = v.find(':');
            if (colon == std::string::npos) return std::fprintf(stderr, "--user NAME:PASSWORD[:admin]\n"), 2;
            auto password = v.substr(colon + 1);
            const bool admin = password.ends_with(":admin");
            // ":admin" has 6 characters.
            if (admin) password.resize(password.size() - 6);
            s.app_options.users.push_back({v.substr(0, colon), password, admin});
        } else if (arg == "--link-mode") {
            s.app_options.link_mode = true;
        } else if (arg == "--two-step") {
            s.app_options.two_step = true;
        } else if (arg == "--code-lifetime-ms") {
            s.app_options.code_lifetime = std::chrono::milliseconds(std::stoull(value()));
        } else if (arg == "--code-tries") {
            s.app_options.code_tries = std::stoi(value());
        } else if (arg == "--book-missing") {
            s.app_options.book_missing = true;
        } else if (arg == "--computer") {
            const auto v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) return std::fprintf(stderr, "--computer ID:NAME\n"), 2;
            // Only the first colon separates, so a computer's name may contain more of them.
            s.app_options.computers.emplace_back(std::uint32_t(std::stoul(v.substr(0, colon))), v.substr(colon + 1));
        } else if (arg == "--web") {
            s.app_options.web = true;
        } else if (arg == "--notice") {
            const auto v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) return std::fprintf(stderr, "--notice KIND:TITLE\n"), 2;
            s.app_options.notices.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (arg == "--release-version") {
            s.app_options.release_version = value();
        } else if (arg == "--release-download") {
            const auto v = value();
            const auto eq = v.find('=');
            if (eq == std::string::npos) return std::fprintf(stderr, "--release-download PLATFORM=ADDRESS\n"), 2;
            const auto address = v.substr(eq + 1);
            // "null" is stored as an entry without an address, which differs from a platform that
            // was never named.
            s.app_options.downloads[v.substr(0, eq)] =
                address == "null" ? std::nullopt : std::optional<std::string>(address);
        } else if (arg == "--log-requests") {
            s.app_options.log_requests = true;
        } else {
            std::fprintf(stderr, "unknown argument %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    // Moves the options away, so nothing may read `app_options` after this. It has to precede the
    // accept loop, because each request uses `app`.
    s.app = std::make_unique<reg::test_server::AppSide>(std::move(s.app_options));
    const auto certificates = make_certificates(s);

    asio::io_context io;
    tcp::acceptor acceptor(io);
    // Port 0 leaves the choice to the kernel; the number is read back from local_endpoint once the
    // socket is bound.
    tcp::endpoint any(asio::ip::address_v6::any(), 0);
    acceptor.open(any.protocol());
    // Has to stand between open and bind: it needs an open socket and cannot be changed once that
    // is bound. Switched off, the one socket also takes IPv4 clients.
    acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(any);
    // Listening starts before the port is printed, so a client that connects right after reading
    // it waits in the queue until accept_loop runs.
    acceptor.listen();
    // Before the first line: a test may signal as soon as it has read it.
    asio::signal_set signals(io, SIGUSR1, SIGUSR2, SIGHUP);
    control_on_signals(s, signals);
    // TestServer reads this line by position and skips the labels, so the order of the four values
    // has to stay the same on both sides.
    std::cout << "port " << acceptor.local_endpoint().port() << " root " << base::to_hex(s.root.public_key())
              << " ca " << base::to_hex(certificates.ca_der) << " pin "
              << base::to_hex(crypto::key_digest(certificates.leaf_der)) << std::endl;
    asio::co_spawn(io, accept_loop(s, acceptor), asio::detached);
    // The only thread that runs handlers. The accept loop and the signal wait keep it busy, so it
    // does not return by itself in normal use; SIGTERM is not in the signal set and ends the
    // process by its default action.
    io.run();
}
