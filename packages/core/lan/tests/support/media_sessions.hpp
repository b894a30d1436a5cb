#pragma once
// Both ends of a direct session on loopback for the media stream tests.
// Direct: without a session handshake, over QUIC a connection with the
// control stream the controller opened, over TCP a TLS connection with a
// pump at each end. Admitted: a running host agent admits a controller that
// connect_quic or connect_tcp started.

#include <bv/lan/host_input.hpp>
#include <bv/lan/agent_session.hpp>
#include <bv/lan/transport.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/lan/video_stream.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/stream_router.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bv::lan::agent_testing {
class Host;
}  // namespace bv::lan::agent_testing

namespace bv::lan::testing {

enum class Opening { Direct, Admitted };

inline std::string transport_name(Transport t) { return t == Transport::Quic ? "Quic" : "Tcp"; }

class SessionPair {
public:
    // Admitted runs on the shared runtime, whatever `rt` is.
    SessionPair(runtime::Runtime& rt, Transport transport, Opening opening = Opening::Direct);
    // Drops both sessions, then shuts the agent and the QUIC endpoints down.
    ~SessionPair();
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;

    session::DirectSession& host() { return *host_; }
    session::DirectSession& controller() { return *controller_; }
    // Ends the controller's end at once (its QUIC connection closed or its
    // pump dropped); the host's end stays for its owners to notice.
    void drop_controller();
    // Admitted only: the host's end as the agent handed it over; host() is
    // gone afterwards.
    std::unique_ptr<AdmittedSession> take_admitted();

private:
    void open_direct(runtime::Runtime& rt, Transport transport);
    void open_admitted(Transport transport);

    std::unique_ptr<agent_testing::Host> agent_;
    std::unique_ptr<AdmittedSession> admitted_;  // holds the host's session slot
    std::filesystem::path folder_;
    std::shared_ptr<session::quic::PlainUdpSocket> host_socket_, controller_socket_;
    std::optional<session::quic::Endpoint> host_endpoint_, controller_endpoint_;
    std::optional<session::DirectSession> host_, controller_;
};

// Runs a task on its own strand; nothing when it took longer than `limit`
// (the task is cancelled then).
template <typename T>
std::optional<T> run_for(runtime::Runtime& rt, boost::asio::awaitable<T> task,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Wrapped in optional: the coroutine machinery needs default-constructible results.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
    }(std::move(task));
    auto timed = [](boost::asio::awaitable<std::optional<T>> t,
                    std::chrono::seconds within) -> boost::asio::awaitable<std::optional<T>> {
        auto result = co_await runtime::with_timeout(within, std::move(t));
        if (!result) co_return std::nullopt;
        co_return std::move(*result);
    }(std::move(wrapped), limit);
    return rt.block_on(std::move(timed));
}

// The host's video flows: over QUIC the video and cursor streams it opens,
// over TCP the pump; the feedback reader of either.
struct VideoFlows {
    FlowSender video;
    std::optional<FlowSender> cursor;
    FeedbackReceiver feedback;
};
VideoFlows host_video_flows(runtime::Runtime& rt, session::DirectSession& host);

// Where the controller's video arrives, where its feedback goes, and where
// pointer messages arrive (a QUIC stream or the channel-7 listener).
struct ControllerVideo {
    FlowIncoming chunks;
    FlowSender feedback;
    FlowIncoming cursor;
};
// Takes the streams the host opened with host_video_flows.
ControllerVideo controller_video(runtime::Runtime& rt, session::DirectSession& controller);
// The next pointer message on the cursor flow, as sent.
std::optional<base::Bytes> read_pointer_bytes(runtime::Runtime& rt, FlowIncoming& cursor);

// The controller's input flow: the input stream it opens, or the pump.
FlowSender controller_input(runtime::Runtime& rt, session::DirectSession& controller);

// The host's end of the controller's input flow, taken from the session
// once: each batch as it arrives, before decoding.
class HostInput {
public:
    HostInput(runtime::Runtime& rt, session::DirectSession& host);
    // The next batch; nothing when the flow ended or none came within `limit`.
    std::optional<base::Bytes> next(std::chrono::seconds limit = std::chrono::seconds(20));

private:
    runtime::Runtime& rt_;
    std::optional<session::InputSource> source_;
    std::optional<session::quic::RecvStream> stream_;  // QUIC: the input stream once it came
};

}  // namespace bv::lan::testing
