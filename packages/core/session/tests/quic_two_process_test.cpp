// Both ends of a QUIC session in separate processes: this test is the host's
// agent, the peer program the controller. Real TLS with device
// certificates, a real password login under the lockout, the person's
// prompt answered yes here; then the streams of a running session.

#include "support/sha256_stream.hpp"
#include "support/quic_session_fixture.hpp"
#include "support/peer_process.hpp"

#include <bv/net/input_format.hpp>
#include <bv/runtime/timeout.hpp>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace bv::session::testing {
namespace {

using base::Bytes;
using Sha256 = session::testing::Sha256Stream;

const std::string peer_program = BV_BINARY_DIR "/packages/core/session/bv_session_quic_peer";

constexpr std::uint64_t video_total = 50'000'000;
constexpr std::size_t video_chunk = 61453;  // a full VideoChunk: header and 61440 payload bytes
constexpr std::uint32_t input_batches = 2000;
constexpr std::size_t reply_size = 5;

struct Tally {
    std::uint64_t bytes = 0;
    std::string hash;
};

std::string tally_line(const char* what, const Tally& tally) {
    return std::string(what) + " " + std::to_string(tally.bytes) + " " + tally.hash;
}

// Opens a stream toward the controller and writes its kind byte.
awaitable<BiStream> open_kind(Connection connection, StreamKind kind) {
    auto opened = co_await connection.open_bi();
    auto stream = must(std::move(opened));
    stream.send.set_priority(-1);
    const Bytes first{static_cast<std::uint8_t>(kind)};
    must(co_await stream.send.write_all(first));
    co_return std::move(stream);
}

// [length u32][chunk] until the total is sent, then the end of the stream.
awaitable<Tally> send_video(quic::SendStream& stream) {
    Sha256 hash;
    std::uint64_t sent = 0;
    std::uint32_t counter = 0;
    Bytes frame;
    while (sent < video_total) {
        const auto n = std::size_t(std::min<std::uint64_t>(video_chunk, video_total - sent));
        frame.clear();
        base::put_be<std::uint32_t>(frame, std::uint32_t(n));
        for (std::size_t i = 0; i < n; ++i) frame.push_back(std::uint8_t(counter++ * 2654435761u >> 24));
        hash.add(base::ByteView(frame).subspan(4));
        sent += n;
        must(co_await stream.write_all(frame));
    }
    must(stream.finish());
    co_return Tally{sent, hash.hex()};
}

// Everything the controller answers on the video stream, up to its end.
awaitable<Tally> read_replies(quic::RecvStream& stream) {
    Sha256 hash;
    std::uint64_t bytes = 0;
    for (;;) {
        auto piece = co_await stream.read_some(1 << 16);
        if (!piece || piece->empty()) break;
        hash.add(*piece);
        bytes += piece->size();
    }
    co_return Tally{bytes, hash.hex()};
}

// The input stream's [length u16][batch] frames up to its end; every batch
// must decode.
awaitable<Tally> read_inputs(StreamListener& listener) {
    auto stream = co_await listener.receive();
    EXPECT_TRUE(stream.has_value());
    Sha256 hash;
    std::uint64_t bytes = 0;
    if (!stream) co_return Tally{};
    for (;;) {
        std::array<std::uint8_t, 2> header{};
        if (!co_await stream->recv.read_exact(header)) break;
        Bytes batch(base::get_be<std::uint16_t>(base::ByteView(header.data(), header.size())));
        if (!co_await stream->recv.read_exact(batch)) break;
        EXPECT_TRUE(net::decode_input_batch(batch).has_value());
        hash.add(batch);
        bytes += batch.size();
    }
    co_return Tally{bytes, hash.hex()};
}

class QuicTwoProcesses : public QuicSessionTest {
public:
    // Starts the peer, accepts its connection and control stream and runs
    // the agent's handshake with the person answering yes.
    QuicOutcome open_session(const std::string& password, bool expect_open = true) {
        peer.emplace(peer_program,
                     std::vector<std::string>{std::to_string(host_socket->local_endpoint().port()), password,
                                              "transfer", std::to_string(video_total),
                                              std::to_string(input_batches)});
        auto accepted = block(runtime::with_timeout(30s, host_endpoint->accept()));
        EXPECT_TRUE(accepted.has_value()) << "the peer did not connect";
        if (!accepted) return QuicEnded{99, {}};
        auto connection = must(std::move(*accepted));
        auto control = must(block(connection.accept_bi()));
        PromptHook hook = [this] {
            ++prompts;
            auto [sender, receiver] = runtime::OneShot<bool>::make(rt.executor());
            sender.send(true);
            return std::move(receiver);
        };
        auto outcome = block(handshake_quic(connection, std::move(control.send), std::move(control.recv),
                                            agent_role(connection, side), {}, hook));
        if (expect_open) {
            EXPECT_TRUE(std::holds_alternative<QuicHandover>(outcome))
                << "ended with " << std::get<QuicEnded>(outcome).code;
        }
        return outcome;
    }

    // The peer's next lines, keyed by their first word.
    std::map<std::string, std::string> peer_lines(int count) {
        std::map<std::string, std::string> lines;
        for (int i = 0; i < count; ++i) {
            auto line = peer->line();
            lines[line.substr(0, line.find(' '))] = line;
        }
        return lines;
    }

    AgentSide side;
    std::atomic<int> prompts{0};
    std::optional<PeerProcess> peer;
};

TEST_F(QuicTwoProcesses, PasswordLoginOpensTheSessionAndItsStreamsCarryEveryByte) {
    auto outcome = open_session(std::string(test_password));
    ASSERT_TRUE(std::holds_alternative<QuicHandover>(outcome));
    auto& handover = std::get<QuicHandover>(outcome);
    EXPECT_EQ(handover.permissions, 1u);
    EXPECT_EQ(prompts.load(), 1);
    EXPECT_EQ(peer->line(), "open 1");
    auto session = DirectSession::from_quic(std::move(handover), rt.executor());
    auto& quic = *session.quic();

    // Cursor first, then video; the controller opens input.
    auto cursor = block(open_kind(quic.connection, StreamKind::Cursor));
    const Bytes pointer{0, 0, 0, 5, 3, 0, 10, 0, 20};  // [length 5][a pointer message]
    must(block(cursor.send.write_all(pointer)));
    auto video = block(open_kind(quic.connection, StreamKind::Video));
    auto input = take_input_streams(session);
    ASSERT_TRUE(input.has_value());
    auto* input_listener = std::get_if<StreamListener>(&*input);
    ASSERT_NE(input_listener, nullptr);

    auto sent = start(send_video(video.send));
    auto replies = start(read_replies(video.recv));
    auto inputs = start(read_inputs(*input_listener));
    auto lines = peer_lines(3);
    const auto video_sent = sent.get();
    const auto replies_read = replies.get();
    const auto inputs_read = inputs.get();

    EXPECT_EQ(video_sent.bytes, video_total);
    EXPECT_EQ(lines["video"], tally_line("video", video_sent));
    const auto chunks = (video_total + video_chunk - 1) / video_chunk;
    EXPECT_EQ(replies_read.bytes, chunks * reply_size);
    EXPECT_EQ(lines["replies"], tally_line("replies", replies_read));
    EXPECT_GT(inputs_read.bytes, 0u);
    EXPECT_EQ(lines["input"], tally_line("input", inputs_read));

    // The host ends the session; the controller answers by closing with 0.
    ASSERT_TRUE(block(send_envelope_quic(quic.control_send, Envelope{End{0}})).has_value());
    EXPECT_EQ(peer->line(), "ended 0");
    auto step = block(runtime::with_timeout(20s, pump_step(session)));
    ASSERT_TRUE(step.has_value());
    EXPECT_TRUE(std::holds_alternative<SessionEnded>(*step));
    auto closed = block(runtime::with_timeout(20s, quic.connection.closed()));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->kind, quic::CloseReason::Kind::Application);
    EXPECT_TRUE(closed->by_peer);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(peer->wait(), 0);
}

TEST_F(QuicTwoProcesses, WrongPasswordNeverOpens) {
    auto outcome = open_session("not the password", false);
    EXPECT_TRUE(std::holds_alternative<QuicEnded>(outcome));
    EXPECT_EQ(prompts.load(), 0);
    auto line = peer->line();
    EXPECT_TRUE(line.starts_with("failed handshake ended with code")) << line;
    EXPECT_EQ(peer->wait(), 1);
}

}  // namespace
}  // namespace bv::session::testing
