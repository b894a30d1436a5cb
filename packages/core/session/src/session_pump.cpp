#include <bv/session/session_pump.hpp>

#include <bv/session/epoll_socket.hpp>
#include <bv/session/pump_reader.hpp>

#include <bv/runtime/timeout.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace bv::session {

namespace asio = boost::asio;

awaitable<void> WakeSignal::wait() { (void)co_await queue_.receive(); }

awaitable<std::optional<Bytes>> PumpListener::receive() {
    auto queue = queue_;
    // A message already queued is taken without a trip through the executor.
    if (auto ready = queue->try_receive()) co_return ready;
    co_return co_await queue->receive();
}

// ---------------------------------------------------------------------------

namespace {

// enqueue_channel without the wake-up, for a caller that wakes the write
// task once for several messages.
void enqueue_quietly(PumpShared& shared, std::uint8_t channel, Bytes bytes) {
    std::lock_guard lock(shared.sender_mutex);
    net::mux_enqueue(shared.sender, channel, std::move(bytes));
}

}  // namespace

void enqueue_channel(PumpShared& shared, std::uint8_t channel, Bytes bytes) {
    bool sendable;
    {
        std::lock_guard lock(shared.sender_mutex);
        // A message on a channel without credit cannot go now; the credit
        // that lets it go wakes the write task, so a wake-up here (one per
        // message of a producer that runs ahead) would find nothing to do.
        sendable = !net::is_credited_mux_channel(channel) || shared.sender.credit(channel) > 0 || bytes.empty();
        net::mux_enqueue(shared.sender, channel, std::move(bytes));
    }
    if (sendable) shared.wake.notify();
}

void set_end(PumpShared& shared, std::uint32_t code) {
    std::lock_guard lock(shared.ended_mutex);
    if (!shared.ended) shared.ended = code;
}

bool is_ended(PumpShared& shared) {
    std::lock_guard lock(shared.ended_mutex);
    return shared.ended.has_value();
}

std::uint32_t end_code(PumpShared& shared) {
    std::lock_guard lock(shared.ended_mutex);
    return shared.ended.value_or(1);
}

std::expected<void, std::uint32_t> send_control(SessionPump& pump, const Envelope& envelope) {
    auto encoded = encode_envelope(envelope);
    if (encoded.size() > max_envelope_size) return std::unexpected(1u);
    auto& shared = *pump.shared();
    if (is_ended(shared)) return std::unexpected(end_code(shared));
    enqueue_channel(shared, net::mux_channel_control, std::move(encoded));
    return {};
}

std::expected<void, std::uint32_t> send_on_channel(SessionPump& pump, std::uint8_t channel, Bytes bytes) {
    auto& shared = *pump.shared();
    if (is_ended(shared)) return std::unexpected(end_code(shared));
    enqueue_channel(shared, channel, std::move(bytes));
    return {};
}

// ---------------------------------------------------------------------------

namespace {

// The frames of one write, taken under the sender mutex and copied after
// it: the copy does not hold up owners that queue messages meanwhile.
struct FrameScratch {
    std::vector<net::MuxFrameView> frames;
    std::vector<Bytes> framed;  // messages framed to their end, kept for the copy
};

struct WriteState {
    // Shared with the read task: both run on one strand, so the socket is
    // never used from two threads at once. Nothing when it could not be
    // taken over; the session then ends at once.
    std::shared_ptr<EpollSocket> socket;
    SharedTls tls;
    std::shared_ptr<PumpShared> shared;
    // Touched only on the pump's strand.
    bool parked = false;  // the write task waits for a wake-up
    asio::cancellation_state cancel_state;  // the write task's; read only while parked
    TlsWriteRest rest;    // what a write by the read task left for the write task
    Bytes out;            // frames of the write under way
    Bytes records;        // its TLS records; the storage of both is reused
    FrameScratch scratch;
};

struct ReadState {
    std::shared_ptr<EpollSocket> socket;
    SharedTls tls;
    PumpReader reader;
    std::map<std::uint8_t, std::shared_ptr<ListenerQueue>> listeners;
    std::shared_ptr<ControlQueue> control;
    std::shared_ptr<PumpShared> shared;
    std::weak_ptr<WriteState> writer;
    // Credit received, credit to return, pongs queued and TLS output since
    // the write task was last woken: it is woken (or its work done here) once
    // for all of them, before the task next reads the socket or waits, not
    // once per message.
    bool wake_writer = false;
    // Messages cut out of the current read, handed on together once it is
    // used up, after the credit they return has been written. In order of
    // arrival, control messages included.
    struct Staged {
        std::uint8_t channel;
        Bytes bytes;
    };
    std::vector<Staged> staged;
    // The last read brought a bulk of data: more is likely a moment away.
    bool bulk = false;
};

// Every way out of the read task ends the session and lets the receivers
// see the end once they have drained their queues.
struct ReadEnd {
    ReadState& state;
    ~ReadEnd() {
        set_end(*state.shared, 1);
        state.shared->wake.notify();
        state.control->close();
        for (auto& [channel, queue] : state.listeners) queue->close();
    }
};

// Puts a value into a queue, waiting only when it is full (after
// before_wait): false once its receiver is gone.
template <typename T, typename BeforeWait>
awaitable<bool> deliver(runtime::BoundedQueue<T>& queue, T& value, BeforeWait& before_wait) {
    if (queue.try_push(value)) co_return true;
    before_wait();
    co_return co_await queue.send(std::move(value));
}

// Whether TLS holds records of its own to send (alerts, key updates).
bool has_tls_output(const SharedTls& tls) {
    std::lock_guard lock(tls->mutex);
    return tls->tls.has_pending_records();
}

// Whether a message waits on a channel that has no credit left: the write
// task is then held up until the peer's credit arrives.
bool awaits_credit(PumpShared& shared) {
    std::lock_guard lock(shared.sender_mutex);
    // The credited channels that exist: 1 to 7.
    for (std::uint8_t channel = 1; channel <= net::mux_channel_pointer; ++channel) {
        if (shared.sender.credit(channel) == 0 && shared.sender.queued(channel) > 0) return true;
    }
    return false;
}

// Frames gathered from the sender into `out`, up to one write batch: false
// when there was none.
bool gather_frames(PumpShared& shared, Bytes& out, FrameScratch& scratch) {
    std::size_t size = out.size();
    {
        std::lock_guard lock(shared.sender_mutex);
        while (size < pump_write_batch) {
            auto frame = net::take_mux_frame_view(shared.sender, scratch.framed);
            if (!frame) break;
            size += net::mux_header_size + frame->payload.size();
            scratch.frames.push_back(*frame);
        }
    }
    out.reserve(size);
    for (const auto& frame : scratch.frames) net::encode_mux_frame_view(frame, out);
    scratch.frames.clear();
    // Freed here, outside the lock.
    scratch.framed.clear();
    return !out.empty();
}

// The write task's work done by the read task while the write task waits,
// so that credit and frames leave in the same turn as the read that made
// them sendable, without a wake-up that may land on the other worker.
// False when the write task has to be woken: it is busy or gone, or the
// socket did not take everything (the write task then finishes that, with
// its time limit).
bool write_inline(ReadState& s) {
    const auto writer = s.writer.lock();
    if (!writer || !writer->parked || !writer->rest.empty()) return false;
    // A stopped write task writes nothing more.
    if (writer->cancel_state.cancelled() != asio::cancellation_type::none) return false;
    auto& shared = *s.shared;
    // Left to the write task, which stops there.
    if (is_ended(shared) && !shared.closing.load()) return false;
    for (;;) {
        const bool gathered = gather_frames(shared, writer->out, writer->scratch);
        // Without frames there is only something to send when TLS made
        // records of its own.
        if (!gathered && !has_tls_output(writer->tls)) return true;
        auto rest = write_tls_now(*writer->socket, writer->tls, writer->out, writer->records);
        writer->out.clear();
        if (!rest) {
            set_end(shared, 1);
            return false;
        }
        if (!rest->empty()) {
            writer->rest = std::move(*rest);
            return false;
        }
        if (!gathered) return true;
    }
}

// Does what wake_writer asks for: true when the write task was woken rather
// than its work done here.
bool wake_now(ReadState& s) {
    const bool woken = s.wake_writer && !write_inline(s);
    if (woken) s.shared->wake.notify();
    s.wake_writer = false;
    return woken;
}

// Reads what the socket has, waiting for it when there is nothing, and
// decrypts it into the reader: false at the end of the stream or on a
// failure.
awaitable<bool> receive_more(ReadState& s, Bytes& buffer) {
    for (;;) {
        const auto n = s.socket->receive_now(buffer);
        if (n) {
            s.bulk = *n >= pump_bulk_read;
            // A close_notify is not acted on: the next read gives 0 bytes.
            co_return *n > 0 && pump_decrypt(s.reader, s.tls, ByteView(buffer.data(), *n));
        }
        if (n.error() != asio::error::would_block) co_return false;
        // On a busy connection the next bytes (more of a bulk, or the credit
        // the writer waits for) are a few microseconds away. Waiting for
        // them here keeps the pump on this worker with its buffers in cache;
        // a wait in the reactor wakes the other worker and moves the pump
        // there.
        if ((s.bulk || awaits_credit(*s.shared)) && s.socket->poll_readable(pump_linger)) continue;
        if (co_await s.socket->wait_readable()) co_return false;
    }
}

// Hands a message to its listener, or to the owner: false once the
// receiver is gone.
awaitable<bool> hand_on(ReadState& s, std::uint8_t channel, Bytes& bytes) {
    auto before_wait = [&s] { wake_now(s); };
    if (channel != net::mux_channel_control) {
        if (auto listener = s.listeners.find(channel); listener != s.listeners.end()) {
            co_return co_await deliver(*listener->second, bytes, before_wait);
        }
    }
    ControlEntry entry{channel, std::move(bytes)};
    co_return co_await deliver(*s.control, entry, before_wait);
}

// Hands on the staged messages, in order: false once a receiver is gone.
awaitable<bool> hand_on_staged(ReadState& s) {
    bool open = true;
    for (auto& message : s.staged) {
        open = co_await hand_on(s, message.channel, message.bytes);
        if (!open) break;
    }
    s.staged.clear();
    co_return open;
}

// Stages a message for hand_on_staged; its credit leaves with the next
// write, before the read task reads the socket again or waits.
awaitable<bool> stage(ReadState& s, pump::Delivery& delivery) {
    if (delivery.credit) {
        enqueue_quietly(*s.shared, net::mux_channel_mux, std::move(*delivery.credit));
        s.wake_writer = true;
    }
    s.staged.push_back({delivery.channel, std::move(delivery.bytes)});
    // A read of many small messages is handed on in queue-sized steps.
    if (s.staged.size() < pump_queue_size) co_return true;
    co_return co_await hand_on_staged(s);
}

awaitable<void> read_loop(ReadState& s) {
    const auto strand = co_await asio::this_coro::executor;
    Bytes buffer(pump_read_size, 0);
    for (;;) {
        auto item = next_pump_item(s.reader, std::chrono::steady_clock::now());
        if (std::holds_alternative<pump::NeedBytes>(item)) {
            // The write task shares this strand: when it had to be woken,
            // stepping aside lets it send the credit (or take the new
            // credit) now rather than after the socket has been drained.
            if (wake_now(s)) co_await asio::post(strand, asio::use_awaitable);
            if (!co_await hand_on_staged(s)) co_return;
            if (!co_await receive_more(s, buffer)) co_return;
            // TLS may have records of its own to send (alerts, key updates);
            // only then is the write task woken, not for every read.
            if (has_tls_output(s.tls)) s.wake_writer = true;
        } else if (auto* credit = std::get_if<pump::Credit>(&item)) {
            {
                std::lock_guard lock(s.shared->sender_mutex);
                net::mux_add_credit(s.shared->sender, credit->channel, credit->amount);
            }
            s.wake_writer = true;
        } else if (auto* pong = std::get_if<pump::Pong>(&item)) {
            enqueue_quietly(*s.shared, net::mux_channel_mux, std::move(pong->message));
            s.wake_writer = true;
        } else if (auto* delivery = std::get_if<pump::Delivery>(&item)) {
            if (!co_await stage(s, *delivery)) co_return;
        } else {
            // A fault: what came before it is still handed on.
            wake_now(s);
            (void)co_await hand_on_staged(s);
            co_return;
        }
    }
}

awaitable<void> read_task(std::shared_ptr<ReadState> state) {
    ReadEnd end{*state};
    if (state->socket) co_await read_loop(*state);
}

awaitable<void> write_task(std::shared_ptr<WriteState> state) {
    auto& shared = *state->shared;
    if (!state->socket) {
        set_end(shared, 1);
        co_return;
    }
    state->cancel_state = co_await asio::this_coro::cancellation_state;
    auto& socket = *state->socket;
    auto& out = state->out;
    for (;;) {
        shared.wake.arm();
        // Read once, before the frames are taken: a close seen here comes
        // after every message its caller queued, so none is left behind.
        const bool closing = shared.closing.load();
        if (is_ended(shared) && !closing) co_return;
        if (!state->rest.empty()) {
            auto rest = std::move(state->rest);
            state->rest = {};
            auto finished = co_await finish_tls_write(socket, state->tls, std::move(rest));
            if (!finished) {
                set_end(shared, 1);
                co_return;
            }
            continue;
        }
        if (gather_frames(shared, out, state->scratch)) {
            auto written = co_await write_tls_timed(socket, state->tls, out, state->records);
            out.clear();
            if (!written) {
                set_end(shared, 1);
                co_return;
            }
            continue;
        }
        // Records TLS made on its own (alerts, key updates); the time limit
        // is armed only when there are some.
        if (has_tls_output(state->tls)) {
            auto flushed = co_await runtime::with_timeout(tls_write_limit, flush_tls(socket, state->tls));
            if (!flushed || !*flushed) {
                set_end(shared, 1);
                co_return;
            }
        }
        if (closing) {
            co_await close_tcp(socket, state->tls);
            co_return;
        }
        struct Parked {
            bool& parked;
            explicit Parked(bool& p) : parked(p) { parked = true; }
            ~Parked() { parked = false; }
        } parked(state->parked);
        co_await shared.wake.wait();
    }
}

template <typename State>
PumpTask spawn_task(const asio::any_io_executor& strand, awaitable<void> (*body)(std::shared_ptr<State>),
                    std::shared_ptr<State> state) {
    PumpTask task{strand, std::make_shared<asio::cancellation_signal>(), {}};
    task.finished = std::make_shared<runtime::BoundedQueue<std::monostate>>(task.strand, 1);
    asio::co_spawn(task.strand, body(std::move(state)),
                   // The handler keeps the signal alive while its slot is in use,
                   // and tells waiters that the task is over.
                   asio::bind_cancellation_slot(
                       task.cancel->slot(),
                       [cancel = task.cancel, finished = task.finished](std::exception_ptr) { finished->close(); }));
    return task;
}

}  // namespace

SessionPump::SessionPump(std::shared_ptr<PumpShared> shared, std::shared_ptr<ControlQueue> control,
                         PumpTask read_task, PumpTask write_task, std::vector<PumpListener> listeners)
    : shared_(std::move(shared)),
      control_(std::move(control)),
      read_task_(std::move(read_task)),
      write_task_(std::move(write_task)),
      listeners_(std::move(listeners)) {}

SessionPump::~SessionPump() {
    read_task_.stop();
    if (write_task_) write_task_->stop();
}

std::optional<PumpListener> SessionPump::take_listener(std::uint8_t channel) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->channel() == channel) {
            PumpListener taken = std::move(*it);
            listeners_.erase(it);
            return taken;
        }
    }
    return std::nullopt;
}

SessionPump start_pump(TcpHandover handover, const std::vector<std::uint8_t>& channels) {
    const auto base = handover.socket.get_executor();
    auto shared = std::make_shared<PumpShared>(base, std::move(handover.sender));
    auto control = std::make_shared<ControlQueue>(base, pump_queue_size);

    // Out of the reactor: the pump reads and writes the socket itself.
    std::shared_ptr<EpollSocket> socket;
    if (auto adopted = EpollSocket::adopt(handover.socket)) socket = std::move(*adopted);
    auto write = std::make_shared<WriteState>();
    write->socket = socket;
    write->tls = handover.tls;
    write->shared = shared;

    std::vector<PumpListener> listeners;
    auto read = std::make_shared<ReadState>(ReadState{
        std::move(socket),
        std::move(handover.tls),
        PumpReader{std::move(handover.decoder), std::move(handover.receiver), handover.ping_bucket,
                   handover.control_bucket},
        {},
        control,
        shared,
        write});
    for (auto channel : channels) {
        // A listener is resumed on the read task's worker (the runtime keeps
        // posted work there) when the read task next pauses: at most a queue
        // of messages, or one linger, later.
        auto queue = std::make_shared<ListenerQueue>(base, pump_queue_size);
        read->listeners.emplace(channel, queue);
        listeners.emplace_back(channel, std::move(queue));
    }

    // Both tasks on one strand: a wake-up of the write task by the read task
    // (credit, pongs, credit to return) then runs on the same worker right
    // after the read task pauses, instead of waking the other worker.
    const asio::any_io_executor strand = asio::make_strand(base);
    auto read_handle = spawn_task(strand, &read_task, std::move(read));
    auto write_handle = spawn_task(strand, &write_task, std::move(write));
    return SessionPump(std::move(shared), std::move(control), std::move(read_handle), std::move(write_handle),
                       std::move(listeners));
}

SessionPump start_tcp_pump(TcpHandover handover) {
    return start_pump(std::move(handover),
                      {net::mux_channel_video, net::mux_channel_input, net::mux_channel_pointer});
}

awaitable<std::optional<ControlEntry>> recv_pump_message(SessionPump& pump) {
    auto control = pump.control_;
    if (auto ready = control->try_receive()) co_return ready;
    co_return co_await control->receive();
}

awaitable<void> close_pump(SessionPump& pump) {
    auto shared = pump.shared_;
    shared->closing.store(true);
    shared->wake.notify();
    if (pump.write_task_) {
        // However the wait ends (done, out of time, or cancelled), the write
        // task ends with it: a write still waiting for a peer that does not
        // read would otherwise hold the socket on after the close.
        struct StopAfter {
            PumpTask task;
            ~StopAfter() { task.stop(); }
        } write{std::move(*pump.write_task_)};
        pump.write_task_.reset();
        auto finished = write.task.finished;
        (void)co_await runtime::with_timeout(pump_close_limit, finished->receive());
    }
    pump.read_task_.stop();
    set_end(*shared, 1);
}

}  // namespace bv::session
