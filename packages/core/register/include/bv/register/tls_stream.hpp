#pragma once
// The one adapter between asio-style stream users (Beast's HTTP and
// WebSocket layers) and the core's hand-driven TLS layer: a TCP socket and a
// TlsSession that together read and write plaintext as an asynchronous
// stream, with the teardown hooks Beast's WebSocket stream needs. The
// operations live in one source file; only their initiation is templated.

#include <bv/crypto/tls.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

namespace bv::reg {

using boost::system::error_code;

// The code a TlsStream operation completes with when TLS itself failed; the
// stream's tls_failure() holds the library's text.
const boost::system::error_category& tls_stream_category();
inline constexpr int tls_failed = 1;

class TlsStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using ReadHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;

    TlsStream(boost::asio::ip::tcp::socket socket, crypto::TlsSession tls);
    TlsStream(TlsStream&&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    crypto::TlsSession& tls() { return tls_; }
    const std::optional<std::string>& tls_failure() const { return failure_; }

    // Runs the handshake of the session's role to its end; the error is
    // the socket's, or tls_failed with tls_failure() set.
    boost::asio::awaitable<error_code> handshake();

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer into) { start_read(into, std::move(handler)); }, token,
            first_buffer(buffers));
    }

    // Takes at most write_chunk bytes of `buffers` per call, as one write.
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                start_write(gather(from), std::move(handler));
            },
            token, buffers);
    }

    // close_notify written, then the sending side of the socket shut.
    template <typename Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { start_shutdown(std::move(handler)); }, token);
    }

    static constexpr std::size_t write_chunk = 65536;

private:
    template <typename Buffers>
    static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }
    template <typename Buffers>
    base::Bytes gather(const Buffers& buffers) {
        base::Bytes out(std::min(boost::asio::buffer_size(buffers), write_chunk));
        boost::asio::buffer_copy(boost::asio::buffer(out), buffers);
        return out;
    }

    void start_read(boost::asio::mutable_buffer into, ReadHandler handler);
    void start_write(base::Bytes plaintext, ReadHandler handler);
    void start_shutdown(DoneHandler handler);

    struct ReadOp;
    struct WriteOp;
    struct ShutdownOp;

    boost::asio::ip::tcp::socket socket_;
    crypto::TlsSession tls_;
    base::Bytes received_;  // raw bytes from the socket, one read's worth
    base::Bytes plain_;     // decrypted, not yet handed out
    std::size_t plain_pos_ = 0;
    std::optional<std::string> failure_;
};

// Beast's WebSocket stream closes its next layer through these (found by
// argument-dependent lookup).
void teardown(boost::beast::role_type role, TlsStream& stream, error_code& ec);
void async_teardown_erased(TlsStream& stream, TlsStream::DoneHandler handler);
template <typename Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
    async_teardown_erased(stream, TlsStream::DoneHandler(std::forward<Handler>(handler)));
}
void beast_close_socket(TlsStream& stream);

}  // namespace bv::reg
