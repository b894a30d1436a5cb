#pragma once
// The state of one stream, both directions, as the connection and the
// stream handles share it under the endpoint's lock.

#include "internal.hpp"

#include <bv/base/bytes.hpp>

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace bv::session::quic::detail {

// Writes are kept in chunks of at most this size, small ones merged while
// none of the chunk has been sent: the allocator takes chunks this small
// from memory it has used before, where larger ones would each be fresh
// pages and cost a page fault apiece on first write.
inline constexpr std::size_t chunk_limit = 64u << 10;

struct ConnCore;

struct StreamCore : std::enable_shared_from_this<StreamCore> {
    StreamCore(ConnCore* c, std::int64_t i, const boost::asio::any_io_executor& ex)
        : conn(c), id(i), send_signal(ex), recv_signal(ex) {}

    ConnCore* conn;  // valid while the connection's core lives, which every handle ensures
    std::int64_t id;

    // Send side. ngtcp2 refers to sent bytes until they are acknowledged, so
    // a chunk never moves or grows once part of it has been handed over.
    std::deque<base::Bytes> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
    // The chunk that holds offset `sent` (or the end) and its stream
    // offset, so that finding unsent data skips the chunks in flight.
    mutable std::size_t cursor = 0;
    mutable std::uint64_t cursor_base = 0;
    std::uint64_t queued = 0;       // bytes written by the application
    std::uint64_t sent = 0;         // bytes handed to ngtcp2
    std::uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool reset_here = false;
    // The peer's STOP_SENDING. ngtcp2 0.12 answers it on its own and tells
    // its code only when it closes the stream; before that a refused write
    // shows that the peer stopped.
    bool peer_stopped = false;
    std::optional<std::uint64_t> stop_code;
    int priority = 0;

    // Receive side.
    base::Bytes received;
    std::size_t read_pos = 0;
    bool fin_received = false;
    bool stopped_here = false;
    std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
    std::uint64_t consumed_unannounced = 0;

    bool closed = false;       // ngtcp2 is done with the stream
    bool wake_queued = false;  // in the endpoint's list of streams to wake
    Signal send_signal;
    Signal recv_signal;

    bool has_pending() const {
        if (reset_here || peer_stopped || stop_code || closed) return false;
        return sent < queued || (fin_requested && !fin_sent);
    }

    void append(base::ByteView bytes) {
        queued += bytes.size();
        if (!chunks.empty()) {
            auto& last = chunks.back();
            const std::uint64_t last_start = queued - bytes.size() - last.size();
            if (sent <= last_start && last.size() < chunk_limit) {
                const std::size_t take = std::min(bytes.size(), chunk_limit - last.size());
                last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
                bytes = bytes.subspan(take);
            }
        }
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), chunk_limit);
            chunks.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
        }
    }

    // Up to `max` pieces of unsent data starting at `sent`.
    std::size_t unsent_vecs(ngtcp2_vec* out, std::size_t max) const {
        while (cursor < chunks.size() && cursor_base + chunks[cursor].size() <= sent)
            cursor_base += chunks[cursor++].size();
        std::size_t n = 0;
        std::uint64_t base = cursor_base;
        for (std::size_t i = cursor; i < chunks.size() && n < max; ++i) {
            const auto& chunk = chunks[i];
            const std::size_t skip = static_cast<std::size_t>(sent > base ? sent - base : 0);
            out[n++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
            base += chunk.size();
        }
        return n;
    }

    void on_acked(std::uint64_t end) {
        acked = std::max(acked, end);
        while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
            chunks_base += chunks.front().size();
            chunks.pop_front();
            if (cursor > 0)
                --cursor;
            else
                cursor_base = chunks_base;
        }
    }

    void drop_send_data() {
        chunks.clear();
        cursor = 0;
        cursor_base = chunks_base;
    }
};

}  // namespace bv::session::quic::detail
