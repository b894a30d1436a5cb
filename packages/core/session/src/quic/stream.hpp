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

// Chunks small writes are merged into while none of it has been sent.
inline constexpr std::size_t chunk_merge_limit = 64u << 10;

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
        if (!chunks.empty()) {
            auto& last = chunks.back();
            const std::uint64_t last_start = queued - last.size();
            if (sent <= last_start && last.size() + bytes.size() <= chunk_merge_limit) {
                last.insert(last.end(), bytes.begin(), bytes.end());
                queued += bytes.size();
                return;
            }
        }
        chunks.emplace_back(bytes.begin(), bytes.end());
        queued += bytes.size();
    }

    // Up to `max` pieces of unsent data starting at `sent`.
    std::size_t unsent_vecs(ngtcp2_vec* out, std::size_t max) const {
        std::size_t n = 0;
        std::uint64_t base = chunks_base;
        for (const auto& chunk : chunks) {
            const std::uint64_t end = base + chunk.size();
            if (end > sent && n < max) {
                const std::size_t skip = static_cast<std::size_t>(sent > base ? sent - base : 0);
                out[n++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
            }
            base = end;
        }
        return n;
    }

    void on_acked(std::uint64_t end) {
        acked = std::max(acked, end);
        while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
            chunks_base += chunks.front().size();
            chunks.pop_front();
        }
    }

    void drop_send_data() { chunks.clear(); }
};

}  // namespace bv::session::quic::detail
