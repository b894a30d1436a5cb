// The line over Beast's WebSocket stream on the TLS stream adapter.

#include <bv/register/line.hpp>

#include <bv/crypto/constants.hpp>
#include <bv/register/api.hpp>
#include <bv/register/http.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/timeout.hpp>

#include <bv/base/json_reader.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

namespace bv::reg {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Beast's stream is left in an undefined state when a read is cancelled,
// so the stream is read only by the reader task, which is never cancelled;
// it ends when the connection does.
struct Line::Impl {
    explicit Impl(std::unique_ptr<TlsStream> s)
        : tls(std::move(s)), ws(*tls), executor(tls->get_executor()), events(executor, 16) {}
    std::unique_ptr<TlsStream> tls;
    websocket::stream<TlsStream&> ws;
    beast::flat_buffer buffer;
    asio::any_io_executor executor;  // the owner's: the reader runs beside it, never in parallel
    runtime::BoundedQueue<LineEvent> events;
    bool ended = false;  // the owner has taken closed or an error
};

Line::Line(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Line::Line(Line&&) noexcept = default;
Line& Line::operator=(Line&&) noexcept = default;
Line::~Line() {
    if (!impl_) return;
    // On the owner's executor, where the reader's read is pending.
    asio::dispatch(impl_->executor, [impl = impl_] {
        error_code ignored;
        impl->tls->socket().close(ignored);
        impl->events.discard();
    });
}

namespace {

auto awaitable_into(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::uint64_t clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// What a failure of the WebSocket layer stands for.
RegisterError line_error(const error_code& ec, const TlsStream& stream) {
    if (ec.category() == tls_stream_category())
        return RegisterError::unreachable(stream.tls_failure().value_or(ec.message()));
    const std::string_view category = ec.category().name();
    if (category == "boost.beast.websocket") {
        if (ec == websocket::error::closed) return RegisterError::http("Connection closed normally");
        if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big)
            return RegisterError::http("Space limit exceeded: " + ec.message());
        if (ec == websocket::error::bad_frame_payload) return RegisterError::http("UTF-8 encoding error: " + ec.message());
        return RegisterError::http("WebSocket protocol error: " + ec.message());
    }
    if (category == "beast.http" || category == "boost.beast.http")
        return RegisterError::http("HTTP format error: " + ec.message());
    return RegisterError::unreachable(ec);
}

std::string time_text(std::uint64_t t) { return std::to_string(t); }

}  // namespace

std::uint64_t next_line_time(std::uint64_t& last, std::uint64_t clock) {
    last = std::max(last + 1, clock);
    return last;
}

// (GCC 12 at -O1 pairs the coroutine frames' aligned allocation with their
// class operator delete here and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

asio::awaitable<LineEvent> next_event(Line::Impl& impl) {
    for (;;) {
        impl.buffer.clear();
        error_code ec;
        co_await impl.ws.async_read(impl.buffer, awaitable_into(ec));
        if (ec == websocket::error::closed || ec == asio::error::eof) co_return LineEvent(LineClosed{});
        if (ec) co_return LineEvent(line_error(ec, *impl.tls));
        if (!impl.ws.got_text()) continue;
        auto message = parse_line_message(beast::buffers_to_string(impl.buffer.data()));
        if (!message) co_return LineEvent(RegisterError::unexpected());
        co_return LineEvent(std::move(*message));
    }
}

// Takes every message off the line until it ends; holds the line's state
// alive until then.
asio::awaitable<void> read_events(std::shared_ptr<Line::Impl> impl) {
    for (;;) {
        LineEvent event = co_await next_event(*impl);
        const bool last = !std::holds_alternative<LineMessage>(event);
        error_code ec;
        co_await impl->events.send(std::move(event), awaitable_into(ec));
        if (ec || last) break;
    }
    impl->events.close();
}

asio::awaitable<RegisterResult<Line>> open_steps(const ServerConnection& connection, std::string time,
                                                 std::vector<ExtraHeader> headers) {
    using Result = RegisterResult<Line>;
    auto stream = co_await connect_tls(connection);
    if (!stream) co_return Result(std::unexpect, std::move(stream.error()));
    auto impl = std::make_shared<Line::Impl>(std::move(*stream));
    impl->executor = co_await asio::this_coro::executor;
    impl->ws.read_message_max(reply_body_limit);
    impl->ws.set_option(websocket::stream_base::decorator([headers, time](websocket::request_type& request) {
        for (const auto& h : headers) request.insert(h.name, h.value);
        request.insert("x-bv-time", time);
    }));
    websocket::response_type response;
    error_code ec;
    co_await impl->ws.async_handshake(response, host_port(connection), std::string(line_path), awaitable_into(ec));
    if (ec) {
        if (ec == websocket::error::upgrade_declined) {
            Reply refusal{static_cast<std::uint16_t>(response.result_int()), {}, base::to_bytes(response.body())};
            co_return Result(std::unexpect, api_error_of(refusal));
        }
        co_return Result(std::unexpect, line_error(ec, *impl->tls));
    }
    asio::co_spawn(impl->executor, read_events(impl), asio::detached);
    co_return Result(Line(std::move(impl)));
}

}  // namespace

asio::awaitable<RegisterResult<Line>> open_line(const ServerConnection& connection,
                                                const crypto::DeviceIdentity& identity, std::uint64_t& last_time,
                                                std::chrono::steady_clock::duration limit) {
    const std::string time = time_text(next_line_time(last_time, clock_ms()));
    auto headers = signature_headers(identity, line_path, base::as_bytes(time));
    auto opened = co_await runtime::with_timeout(limit, open_steps(connection, time, std::move(headers)));
    if (!opened) co_return RegisterResult<Line>(std::unexpect, RegisterError::timeout());
    co_return std::move(*opened);
}

asio::awaitable<LineEvent> read_line_event(Line& line) {
    auto& impl = line.impl();
    if (impl.ended) co_return LineEvent(LineClosed{});
    error_code ec;
    auto event = co_await impl.events.receive(awaitable_into(ec));
    // Cancelled: the wait is gone and nothing was taken, so the line goes on.
    if (ec) co_return LineEvent(LineClosed{});
    if (!event) event = LineEvent(LineClosed{});
    if (!std::holds_alternative<LineMessage>(*event)) impl.ended = true;
    co_return std::move(*event);
}

asio::awaitable<std::optional<RegisterError>> send_line_text(Line& line, const nlohmann::json& value) {
    auto& impl = line.impl();
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    impl.ws.text(true);
    error_code ec;
    co_await impl.ws.async_write(asio::buffer(text), awaitable_into(ec));
    if (ec) co_return line_error(ec, *impl.tls);
    co_return std::nullopt;
}

asio::awaitable<std::optional<RegisterError>> send_ping(Line& line) {
    const auto ping = nlohmann::json::parse(ping_text());
    co_return co_await send_line_text(line, ping);
}

asio::awaitable<std::optional<RegisterError>> send_answer(Line& line, std::string_view offer_id,
                                                          const std::vector<std::string>& candidates) {
    const auto answer = nlohmann::json::parse(answer_text(offer_id, candidates));
    co_return co_await send_line_text(line, answer);
}

asio::awaitable<void> close_line(Line& line) {
    auto& impl = line.impl();
    error_code ec;
    auto closing = [&]() -> asio::awaitable<void> {
        co_await impl.ws.async_close(websocket::close_reason{}, awaitable_into(ec));
    };
    // The server's answer to our close frame is not worth waiting long for.
    (void)co_await runtime::with_timeout(std::chrono::seconds(2), closing());
}

#pragma GCC diagnostic pop

std::string ping_text() { return R"({"type":"ping"})"; }

std::string answer_text(std::string_view offer_id, const std::vector<std::string>& candidates) {
    nlohmann::json answer;  // std::map keys: ascending byte order
    answer["candidates"] = candidates;
    answer["id"] = std::string(offer_id);
    answer["type"] = "answer";
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LineMessage> parse_line_message(std::string_view text) {
    auto doc = base::parse_document(text, line_depth_limit);
    if (!doc) return std::nullopt;
    std::string tag;
    std::size_t skip = 0;
    if (doc->is_object()) {
        // A "type" given twice holds no text.
        auto type = doc->find("type");
        if (type == doc->end() || !type->is_string()) return std::nullopt;
        tag = type->get<std::string>();
    } else if (doc->is_array() && !doc->empty() && (*doc)[0].is_string()) {
        tag = (*doc)[0].get<std::string>();
        skip = 1;
    } else {
        return std::nullopt;
    }
    if (tag == "welcome") {
        base::FieldReader in(*doc, 2, skip);
        Welcome w{std::uint32_t(in.integer("partner_id", 4294967295u)), in.integer("ping_s", UINT64_MAX)};
        if (!in.finish()) return std::nullopt;
        return w;
    }
    if (tag == "offer") {
        base::FieldReader in(*doc, 5, skip);
        Offer o;
        o.id = in.text("id");
        o.controller_identity_key = in.text("controller_identity_key");
        o.controller_ip = in.text("controller_ip");
        o.candidates = in.texts("candidates");
        o.session = in.text("session");
        if (!in.finish()) return std::nullopt;
        return o;
    }
    if (tag == "pong") return Pong{};
    return OtherMessage{};
}

}  // namespace bv::reg
