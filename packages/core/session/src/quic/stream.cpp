// The stream handles: writes queued for the connection's send pass, reads
// from the bytes ngtcp2 delivered, and the ends of either direction.

#include "connection.hpp"
#include "endpoint_core.hpp"
#include "stream.hpp"

#include <bv/session/quic/endpoint.hpp>

#include <cstring>
#include <mutex>

namespace bv::session::quic {

using detail::ConnCore;
using detail::ConnOwner;
using detail::StreamCore;

namespace {
// Unsent bytes a stream buffers before write_all waits.
constexpr std::uint64_t send_buffer_limit = 8u << 20;
// Consumed receive bytes after which the new window is announced at once.
constexpr std::uint64_t window_update_step = 1u << 20;
// The most one read_some hands out. A larger piece would be memory of its
// own mapping (glibc maps blocks from 128 KiB on), faulted in page by page
// for each read; pieces this size come from memory the allocator reuses.
constexpr std::size_t read_piece_limit = 64u << 10;

// Gives the reason a stream is over when no more specific cause is known. A dead connection takes
// precedence, since its own error explains more than "stream closed". Call it with the endpoint's
// mutex held, as it reads shared connection state.
QuicError stream_error(const StreamCore& s) {
    const ConnCore& c = *s.conn;
    if (!c.alive()) return c.closed_error();
    return QuicError{QuicError::Kind::Closed, 0, c.close, "stream closed"};
}
}  // namespace

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        // The local takes over the stream held so far, and its destructor finishes that stream at
        // the end of this block. Assigning straight over core_ would drop it without a FIN.
        SendStream old(std::move(*this));
        core_ = std::move(other.core_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}
SendStream::~SendStream() {
    // Dropping the handle ends the stream normally, behind the data already queued. To abort
    // instead, call reset first, which turns this finish into a no-op. core_ is null once the
    // handle has been moved from.
    if (core_) (void)finish();
}

std::int64_t SendStream::id() const { return core_->id; }

boost::asio::awaitable<QuicResult<void>> SendStream::write_all(base::ByteView bytes) {
    // These copies live in the coroutine's frame and keep the core and the connection valid while
    // it is suspended, even if the handle is moved or destroyed. The memory behind bytes stays the
    // caller's and must outlive the wait.
    auto core = core_;
    auto owner = owner_;
    std::size_t done = 0;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            // The peer's stop is reported ahead of a local end. While only peer_stopped is set the
            // code is not known yet, and the error carries 0.
            if (s.stop_code || s.peer_stopped)
                co_return std::unexpected(QuicError{QuicError::Kind::Stopped, s.stop_code.value_or(0), {}, {}});
            if (s.reset_here || s.fin_requested)
                co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
            // Bytes already handed to ngtcp2 do not count against the limit. With nothing unsent,
            // a 10 MiB write queues 8 MiB and waits; once 1 MiB of that has been sent, it queues 1
            // MiB more.
            const std::uint64_t unsent = s.queued - s.sent;
            if (unsent < send_buffer_limit) {
                const std::size_t take =
                    std::min<std::size_t>(bytes.size() - done, static_cast<std::size_t>(send_buffer_limit - unsent));
                if (take > 0) {
                    s.append(bytes.subspan(done, take));
                    done += take;
                    s.conn->schedule_flush();
                }
                // Success means queued, not sent or acknowledged; wait_acked_or_stopped is there
                // for that.
                if (done == bytes.size()) co_return QuicResult<void>{};
            }
        }
        // The wait stands outside the locked block because the send pass needs the same mutex to
        // make room.
        co_await core->send_signal.wait();
    }
}

QuicResult<void> SendStream::finish() {
    std::lock_guard lock(core_->conn->ep->mutex);
    StreamCore& s = *core_;
    if (s.stop_code || s.peer_stopped)
        return std::unexpected(QuicError{QuicError::Kind::Stopped, s.stop_code.value_or(0), {}, {}});
    // Finishing twice, or after a reset, succeeds and changes nothing.
    if (s.reset_here || s.fin_requested) return {};
    if (s.closed || !s.conn->alive()) return std::unexpected(stream_error(s));
    s.fin_requested = true;
    s.conn->schedule_flush();
    return {};
}

void SendStream::reset(std::uint64_t code) {
    std::lock_guard lock(core_->conn->ep->mutex);
    StreamCore& s = *core_;
    // Once the FIN and the data before it are acknowledged, nothing is left to abort.
    if (s.reset_here || s.closed || !s.conn->alive() || (s.fin_sent && s.acked == s.queued)) return;
    // From here on has_pending is false, so queued data no longer counts as waiting to be sent.
    // The notify below wakes a suspended write_all, which then returns LocallyEnded.
    s.reset_here = true;
    ngtcp2_conn_shutdown_stream_write(s.conn->conn, s.id, code);
    s.send_signal.notify();
    s.conn->schedule_flush();
}

void SendStream::set_priority(int priority) {
    std::lock_guard lock(core_->conn->ep->mutex);
    core_->priority = priority;
}

boost::asio::awaitable<QuicResult<void>> SendStream::wait_acked_or_stopped() {
    auto core = core_;
    auto owner = owner_;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stop_code || s.peer_stopped)
                co_return std::unexpected(QuicError{QuicError::Kind::Stopped, s.stop_code.value_or(0), {}, {}});
            if (s.fin_sent && s.acked >= s.queued) co_return QuicResult<void>{};
            // With the FIN sent, a stream that ngtcp2 has closed counts as success even where
            // acked is still short of queued. Without it, the same close ends in one of the errors
            // below.
            if (s.closed && s.fin_sent) co_return QuicResult<void>{};
            if (s.reset_here) co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
        }
        co_await core->send_signal.wait();
    }
}

RecvStream::RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        RecvStream old(std::move(*this));
        core_ = std::move(other.core_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}
RecvStream::~RecvStream() {
    if (!core_) return;
    bool ended;
    {
        std::lock_guard lock(core_->conn->ep->mutex);
        // Read to its end means both that the FIN arrived and that no buffered byte is left.
        // Otherwise the peer is told to stop sending; stop takes the mutex itself, so this block
        // lets go of it first.
        ended = core_->fin_received && core_->read_pos == core_->received.size();
    }
    if (!ended) stop(0);
}

std::int64_t RecvStream::id() const { return core_->id; }

namespace {
// Takes up to `max` buffered bytes and gives their room back to the peer.
std::size_t consume(StreamCore& s, std::uint8_t* out, std::size_t max) {
    const std::size_t n = std::min(max, s.received.size() - s.read_pos);
    if (n == 0) return 0;
    std::memcpy(out, s.received.data() + s.read_pos, n);
    s.read_pos += n;
    if (s.read_pos == s.received.size()) {
        s.received.clear();
        s.read_pos = 0;
    } else if (s.read_pos >= (64u << 10) && s.read_pos >= s.received.size() / 2) {
        // Compacting only once the read part outweighs the rest keeps the
        // copying linear in the bytes received.
        s.received.erase(s.received.begin(), s.received.begin() + static_cast<std::ptrdiff_t>(s.read_pos));
        s.read_pos = 0;
    }
    ConnCore& c = *s.conn;
    if (c.alive() && !s.closed) {
        // Both windows must grow by n, the stream's and the one the connection's streams share.
        // Without the second, the whole connection would stall once its limit was used up.
        ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
        s.consumed_unannounced += n;
        // ngtcp2 has noted the credit already and can send it with a later packet. A pass is
        // scheduled for it after 1 MiB, or when the buffer is empty and the peer may be waiting
        // for room.
        if (s.consumed_unannounced >= window_update_step || s.received.empty()) {
            s.consumed_unannounced = 0;
            c.schedule_flush();
        }
    }
    return n;
}
}  // namespace


boost::asio::awaitable<QuicResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    auto core = core_;
    auto owner = owner_;
    std::size_t filled = 0;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stopped_here) co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            // Buffered bytes are taken before the stream's end is looked at, so data that arrived
            // ahead of a reset or FIN can still be read. Bytes taken before an error are gone from
            // the stream.
            filled += consume(s, out.data() + filled, out.size() - filled);
            if (filled == out.size()) co_return QuicResult<void>{};
            if (s.reset_code) co_return std::unexpected(QuicError{QuicError::Kind::Reset, *s.reset_code, {}, {}});
            // Finished carries the number of bytes filled: asking for 4 when the stream ends after
            // 2 gives 2, and 0 means it ended exactly between two reads.
            if (s.fin_received) co_return std::unexpected(QuicError{QuicError::Kind::Finished, filled, {}, {}});
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
        }
        co_await core->recv_signal.wait();
    }
}

boost::asio::awaitable<QuicResult<base::Bytes>> RecvStream::read_some(std::size_t max) {
    auto core = core_;
    auto owner = owner_;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stopped_here) co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            const std::size_t available = std::min({max, read_piece_limit, s.received.size() - s.read_pos});
            if (available > 0) {
                base::Bytes out(available);
                consume(s, out.data(), available);
                co_return out;
            }
            if (s.reset_code) co_return std::unexpected(QuicError{QuicError::Kind::Reset, *s.reset_code, {}, {}});
            // An empty result is the clean end of the stream.
            if (s.fin_received) co_return base::Bytes{};
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
        }
        co_await core->recv_signal.wait();
    }
}

void RecvStream::stop(std::uint64_t code) {
    std::lock_guard lock(core_->conn->ep->mutex);
    StreamCore& s = *core_;
    if (s.stopped_here) return;
    s.stopped_here = true;
    ConnCore& c = *s.conn;
    const std::size_t dropped = s.received.size() - s.read_pos;
    s.received.clear();
    s.read_pos = 0;
    s.recv_signal.notify();
    if (!c.alive() || s.closed || s.reset_code || s.fin_received) return;
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
    // Unread bytes still occupy the connection's window, so their room is given back here: with
    // 300 received and 100 read, 200 are credited. The stream's own window stays as it is, since
    // its reading side is shut down.
    ngtcp2_conn_extend_max_offset(c.conn, dropped);
    c.schedule_flush();
}

}  // namespace bv::session::quic
