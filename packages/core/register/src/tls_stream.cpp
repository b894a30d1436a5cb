// The TLS stream's operations. Each is a small composed operation: it
// completes through the handler's own executor and never inside its
// initiating call, as asio requires of every asynchronous operation.

#include <bv/register/tls_stream.hpp>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace bv::reg {

namespace asio = boost::asio;
using base::Bytes;

namespace {

constexpr std::size_t read_size = 16384;

class TlsStreamCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int) const override { return "TLS failure"; }
};

}  // namespace

const boost::system::error_category& tls_stream_category() {
    static const TlsStreamCategory category;
    return category;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, crypto::TlsSession tls)
    : socket_(std::move(socket)), tls_(std::move(tls)) {}

asio::awaitable<error_code> TlsStream::handshake() {
    received_.resize(read_size);
    for (;;) {
        auto processed = tls_.process_received({}, plain_);
        Bytes records = tls_.take_pending_records();
        if (!records.empty()) {
            error_code ec;
            co_await asio::async_write(socket_, asio::buffer(records), asio::redirect_error(asio::use_awaitable, ec));
            if (ec && processed) co_return ec;
        }
        if (!processed) {
            failure_ = processed.error().tls_text();
            co_return error_code(tls_failed, tls_stream_category());
        }
        if (!tls_.is_handshaking()) co_return error_code{};
        error_code ec;
        std::size_t n = co_await socket_.async_read_some(asio::buffer(received_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        if (auto fed = tls_.process_received(base::ByteView(received_.data(), n), plain_); !fed) {
            // The alert that tells the server why goes out before we give up.
            Bytes alert = tls_.take_pending_records();
            error_code ignored;
            if (!alert.empty())
                co_await asio::async_write(socket_, asio::buffer(alert),
                                           asio::redirect_error(asio::use_awaitable, ignored));
            failure_ = fed.error().tls_text();
            co_return error_code(tls_failed, tls_stream_category());
        }
    }
}

struct TlsStream::ReadOp {
    TlsStream& s;
    asio::mutable_buffer into;
    enum { starting, reading, delivering } state = starting;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
        if (state == reading) {
            if (ec) return self.complete(ec, 0);
            if (auto fed = s.tls_.process_received(base::ByteView(s.received_.data(), n), s.plain_); !fed) {
                s.failure_ = fed.error().tls_text();
                return self.complete(error_code(tls_failed, tls_stream_category()), 0);
            }
        }
        const std::size_t available = s.plain_.size() - s.plain_pos_;
        if (available > 0 || into.size() == 0 || s.tls_.peer_closed() || s.failure_) {
            if (state == starting) {
                // Nothing to wait for: complete from the executor, not inline.
                state = delivering;
                return asio::post(s.get_executor(), std::move(self));
            }
            if (s.failure_) return self.complete(error_code(tls_failed, tls_stream_category()), 0);
            if (available == 0 && into.size() > 0) return self.complete(asio::error::eof, 0);
            const std::size_t k = std::min(available, into.size());
            std::memcpy(into.data(), s.plain_.data() + s.plain_pos_, k);
            s.plain_pos_ += k;
            if (s.plain_pos_ == s.plain_.size()) {
                s.plain_.clear();
                s.plain_pos_ = 0;
            }
            return self.complete(error_code{}, k);
        }
        state = reading;
        s.received_.resize(read_size);
        s.socket_.async_read_some(asio::buffer(s.received_), std::move(self));
    }
};

struct TlsStream::WriteOp {
    TlsStream& s;
    Bytes plaintext;
    Bytes records;
    std::size_t accepted = 0;
    enum { starting, writing } state = starting;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
        if (state == writing) {
            if (ec) return self.complete(ec, 0);
            return self.complete(error_code{}, accepted);
        }
        state = writing;
        accepted = s.tls_.write_plaintext(plaintext);
        records = s.tls_.take_pending_records();
        if (accepted == 0 && !plaintext.empty()) {
            // Closed for writing or failed: nothing more can leave.
            ec = s.failure_ ? error_code(tls_failed, tls_stream_category()) : error_code(asio::error::broken_pipe);
            records.clear();
        }
        if (ec && records.empty()) {
            const error_code failed = ec;
            return asio::post(s.get_executor(), [self = std::move(self), failed]() mutable { self.complete(failed, 0); });
        }
        asio::async_write(s.socket_, asio::buffer(records), std::move(self));
    }
};

struct TlsStream::ShutdownOp {
    TlsStream& s;
    Bytes records;
    enum { starting, writing } state = starting;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
        if (state == writing) {
            error_code ignored;
            s.socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            return self.complete(ec);
        }
        state = writing;
        s.tls_.send_close_notify();
        records = s.tls_.take_pending_records();
        asio::async_write(s.socket_, asio::buffer(records), std::move(self));
    }
};

void TlsStream::start_read(asio::mutable_buffer into, ReadHandler handler) {
    asio::async_compose<ReadHandler, void(error_code, std::size_t)>(ReadOp{*this, into}, handler, socket_);
}

void TlsStream::start_write(Bytes plaintext, ReadHandler handler) {
    asio::async_compose<ReadHandler, void(error_code, std::size_t)>(WriteOp{*this, std::move(plaintext), {}},
                                                                     handler, socket_);
}

void TlsStream::start_shutdown(DoneHandler handler) {
    asio::async_compose<DoneHandler, void(error_code)>(ShutdownOp{*this, {}}, handler, socket_);
}

void teardown(boost::beast::role_type, TlsStream& stream, error_code& ec) {
    stream.tls().send_close_notify();
    Bytes records = stream.tls().take_pending_records();
    asio::write(stream.socket(), asio::buffer(records), ec);
    error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

void beast_close_socket(TlsStream& stream) {
    error_code ignored;
    stream.socket().close(ignored);
}

void async_teardown_erased(TlsStream& stream, TlsStream::DoneHandler handler) {
    stream.async_shutdown([&stream, handler = std::move(handler)](error_code ec) mutable {
        error_code ignored;
        stream.socket().close(ignored);
        std::move(handler)(ec);
    });
}

}  // namespace bv::reg
