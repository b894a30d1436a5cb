#pragma once
// An open TCP session: a read task turns the TLS stream into multiplexer
// messages and hands each to whoever listens on its channel; a write task
// sends everything queued on the channels through TLS (while it waits, the
// read task sends what its reads made sendable itself). The owners send
// control and channel messages, read control messages, learn why the
// session ended and close it.
//
// Locks: the sender mutex guards the MuxSender, the ended mutex the end
// code, the tls mutex the TLS state; no two are held together and none is
// held across socket I/O.

#include <bv/net/mux.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/session/pump_task.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace bv::session {

inline constexpr std::size_t pump_queue_size = 16;
// Frames gathered into one TLS write.
inline constexpr std::size_t pump_write_batch = 65536;
// One socket read of the read task: several TLS records at once, so that a
// busy connection costs few reads and few wake-ups.
inline constexpr std::size_t pump_read_size = 262144;
inline constexpr std::chrono::seconds pump_close_limit{12};
// How long the read task waits for the socket in place, holding its worker,
// while the write task is held up for the peer's credit or right after a
// bulk read; after that the wait goes to the reactor. On a busy connection
// the next bytes are a few microseconds away, and a wait in the reactor
// costs a wake-up and often a move of the pump to the other worker.
inline constexpr std::chrono::microseconds pump_linger{50};
// A read of at least this much (one full TLS record) counts as bulk.
inline constexpr std::size_t pump_bulk_read = 16384;

// A notification for one waiter, remembered until taken.
class WakeSignal {
public:
    explicit WakeSignal(boost::asio::any_io_executor executor) : queue_(std::move(executor), 1) {}
    void notify() { queue_.try_send(std::monostate{}); }
    // Forgets an earlier notification (done before looking at state, so a
    // notification during the look is kept).
    void arm() { (void)queue_.try_receive(); }
    awaitable<void> wait();

private:
    runtime::BoundedQueue<std::monostate> queue_;
};

struct PumpShared {
    explicit PumpShared(boost::asio::any_io_executor executor, net::MuxSender mux_sender)
        : wake(std::move(executor)), sender(std::move(mux_sender)) {}

    WakeSignal wake;
    std::mutex sender_mutex;
    net::MuxSender sender;  // under sender_mutex
    std::mutex ended_mutex;
    std::optional<std::uint32_t> ended;  // under ended_mutex; set once
    std::atomic<bool> closing{false};
};

using ControlEntry = std::pair<std::uint8_t, Bytes>;
using ControlQueue = runtime::BoundedQueue<ControlEntry>;
using ListenerQueue = runtime::BoundedQueue<Bytes>;

// The receiving end of one listened channel. Dropping it closes the queue,
// which ends the session the next time a message for it arrives.
class PumpListener {
public:
    PumpListener(std::uint8_t channel, std::shared_ptr<ListenerQueue> queue)
        : channel_(channel), queue_(std::move(queue)) {}
    PumpListener(PumpListener&&) = default;
    PumpListener& operator=(PumpListener&&) = default;
    ~PumpListener() {
        if (queue_) queue_->close();
    }

    std::uint8_t channel() const { return channel_; }
    // The next message; nothing once the session has ended and the queue is
    // drained.
    awaitable<std::optional<Bytes>> receive();

private:
    std::uint8_t channel_;
    std::shared_ptr<ListenerQueue> queue_;
};

class SessionPump {
public:
    SessionPump(std::shared_ptr<PumpShared> shared, std::shared_ptr<ControlQueue> control, PumpTask read_task,
                PumpTask write_task, std::vector<PumpListener> listeners);
    SessionPump(SessionPump&&) = default;
    SessionPump& operator=(SessionPump&&) = delete;
    // Stops the read task and, unless close_pump has taken it, the write
    // task, without writing what is queued.
    ~SessionPump();

    const std::shared_ptr<PumpShared>& shared() const { return shared_; }
    // The receiving ends of the listened channels, in the order given; the
    // caller takes them out (each once).
    std::vector<PumpListener>& listeners() { return listeners_; }
    std::optional<PumpListener> take_listener(std::uint8_t channel);

private:
    friend awaitable<std::optional<ControlEntry>> recv_pump_message(SessionPump&);
    friend awaitable<void> close_pump(SessionPump&);

    std::shared_ptr<PumpShared> shared_;
    std::shared_ptr<ControlQueue> control_;
    PumpTask read_task_;
    std::optional<PumpTask> write_task_;
    std::vector<PumpListener> listeners_;
};

// Listens on channels 3, 1 and 7.
SessionPump start_tcp_pump(TcpHandover handover);
SessionPump start_pump(TcpHandover handover, const std::vector<std::uint8_t>& channels);

// Failure: the end code. An Envelope over 64 KiB fails with 1, nothing queued.
std::expected<void, std::uint32_t> send_control(SessionPump& pump, const Envelope& envelope);
std::expected<void, std::uint32_t> send_on_channel(SessionPump& pump, std::uint8_t channel, Bytes bytes);
void enqueue_channel(PumpShared& shared, std::uint8_t channel, Bytes bytes);

void set_end(PumpShared& shared, std::uint32_t code);
bool is_ended(PumpShared& shared);
// The recorded code, 1 when none is recorded.
std::uint32_t end_code(PumpShared& shared);

// The next (channel, bytes) from the control queue: channel 0 are control
// messages, others messages of a channel nobody listens on. Nothing once the
// read task has stopped and the queue is drained.
awaitable<std::optional<ControlEntry>> recv_pump_message(SessionPump& pump);

// Writes what is queued (at most 12 s), sends close_notify, stops reading
// and records code 1 unless a code is already recorded.
awaitable<void> close_pump(SessionPump& pump);

}  // namespace bv::session
