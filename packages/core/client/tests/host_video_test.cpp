// The host's video task over real sessions that a running host agent
// admitted, once over QUIC and once over TCP with TLS, with the host's real
// pipeline capturing a private X server; and the small decisions of the
// task as tables.

#include <bv/client/host/host_video.hpp>
#include <bv/client/session/video.hpp>

#include "support/decoder_thread.hpp"
#include "support/h264_test_stream.hpp"
#include "support/media_sessions.hpp"
#include "support/screen_watch.hpp"
#include "support/x_server.hpp"

#include <bv/net/video_format.hpp>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::Transport;
using lan::testing::Opening;
using lan::testing::SessionPair;
using media::testing::psnr;

// The task's "host.log" lines.
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;
    LogFn callback() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            list.emplace_back(line);
            changed.notify_all();
        };
    }
    // Waits up to 60 s for a line that starts with `prefix`.
    bool wait_for(std::string_view prefix) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            return std::any_of(list.begin(), list.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        });
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return list;
    }
};

lan::VideoStream controller_stream(lan::testing::ControllerVideo video) {
    return lan::VideoStream{std::move(video.chunks), std::move(video.feedback)};
}

class HostVideo : public ::testing::TestWithParam<Transport> {
protected:
    // Starts the task on the host's end of the session.
    std::future<void> start(const std::string& display, Lines& lines, std::shared_ptr<CursorWatch> cursor = nullptr) {
        auto flows = lan::testing::host_video_flows(rt, pair->host());
        HostVideoArgs args;
        args.sender = std::make_unique<lan::VideoSender>(std::move(flows.video), video_frames_in_flight);
        args.feedback = std::move(flows.feedback);
        args.pointer = std::move(flows.cursor);
        args.shared = shared;
        args.log = lines.callback();
        args.x_display = display;
        args.cursor = std::move(cursor);
        args.rt = &rt;
        strand = rt.make_strand();
        return boost::asio::co_spawn(strand, send_video(std::move(args)),
                                     boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    }
    // Cancels the task as its owner does when the session ends.
    void cancel_task() {
        boost::asio::post(strand, [this] { cancel.emit(boost::asio::cancellation_type::terminal); });
    }

    runtime::Executor strand;
    boost::asio::cancellation_signal cancel;

    runtime::Runtime& rt = runtime::shared_runtime();
    testing::DecoderThread decoder;  // waited for once the pair has ended
    std::optional<SessionPair> pair{std::in_place, rt, GetParam(), Opening::Admitted};
    std::shared_ptr<lan::HostInputState> shared =
        std::make_shared<lan::HostInputState>(false, std::chrono::steady_clock::now());
};

INSTANTIATE_TEST_SUITE_P(BothTransports, HostVideo, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return lan::testing::transport_name(info.param); });

// What the X server shows at step k of the painter's moving rectangle.
std::vector<std::uint8_t> painted(int k) {
    using media::testing::Painter;
    std::vector<std::uint8_t> rgba(std::size_t(1920) * 1080 * 4, 0);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            const bool in = x >= Painter::rect_x(k) && x < Painter::rect_x(k) + Painter::rect_w &&
                            y >= Painter::rect_y && y < Painter::rect_y + Painter::rect_h;
            auto* p = &rgba[(std::size_t(y) * 1920 + x) * 4];
            p[0] = p[1] = p[2] = in ? 255 : 0;
            p[3] = 255;
        }
    return rgba;
}

TEST_P(HostVideo, TheHostsScreenArrivesInTheControllersScreen) {
    media::testing::XServer server;
    media::testing::Painter painter(server.display());
    painter.clear(0x000000);
    painter.step(0);

    testing::ScreenWatch watch;
    auto& screen = watch.screen;
    // Waits until the Screen shows `expected` at least as closely as `bar`.
    auto shows = [&](const std::vector<std::uint8_t>& expected, double bar) { return watch.shows(expected, bar, 30s); };

    Lines lines;
    auto done = start(server.display(), lines);
    start_video_decoder(controller_stream(lan::testing::controller_video(rt, pair->controller())),
                        screen, [](SessionEvent) {}, rt, decoder.starter());

    EXPECT_GE(shows(painted(0), 35), 35);
    for (int k = 1; k <= 10; ++k) {
        painter.step(k);
        EXPECT_GE(shows(painted(k), 35), 35) << "step " << k;
    }
    // Where the picture lies, for the input task.
    const lan::InputGeometry geometry{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1920, 1080};
    EXPECT_EQ(lan::input_geometry(*shared), geometry);

    // Cancelled, the task stops its source and ends without a line.
    cancel_task();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const auto all = lines.copy();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.front().starts_with("video     1920x1080 on ")) << all.front();
    for (const auto& line : all) EXPECT_FALSE(line.starts_with("video     stopped")) << line;
}

// A controller that reads frames and never acknowledges one gets three of
// them, then nothing while the screen goes on changing; an acknowledgement
// of a frame that was never sent ends the task.
TEST_P(HostVideo, WithoutAcknowledgementsThreeFramesComeThenNothing) {
    media::testing::XServer server;
    media::testing::Painter painter(server.display());
    painter.clear(0x000000);
    Lines lines;
    auto done = start(server.display(), lines);
    auto video = lan::testing::controller_video(rt, pair->controller());

    // The complete frames among the chunks that arrive within `limit`.
    net::VideoReassembly reassembly;
    std::vector<std::uint32_t> ids;
    auto read_frames = [&](std::size_t count, std::chrono::seconds limit) {
        while (ids.size() < count) {
            auto chunk = lan::testing::run_for(rt, lan::read_video_chunk(video.chunks), limit);
            if (!chunk || !*chunk) return;
            auto frame = net::reassemble_video(reassembly, **chunk);
            ASSERT_TRUE(frame.has_value());
            if (*frame) ids.push_back((*frame)->frame_id);
        }
    };
    for (int k = 0; ids.size() < 3 && k < 200; ++k) {
        painter.step(k % 40);
        read_frames(ids.size() + 1, 1s);
    }
    ASSERT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));
    for (int k = 0; k < 20; ++k) painter.step(k);
    read_frames(4, 3s);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    const net::VideoFeedback seven{net::VideoFeedback::Decoded{7}};
    auto never_sent = lan::send_feedback(video.feedback, seven);
    ASSERT_TRUE(lan::testing::run_for(rt, std::move(never_sent), 20s));
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(lines.copy().back(), "video     stopped: the controller's feedback ended (stream closed or broken)");
}

// The controller's side of the video in these tests: it reassembles the
// chunks into frames and acknowledges each one.
struct AckingController {
    lan::testing::ControllerVideo video;
    net::VideoReassembly reassembly;
    std::uint32_t frames = 0;

    // Reads until `count` more frames came, each acknowledged, calling
    // `change` between reads so that the source has something to send.
    // False when nothing came for 5 s.
    template <typename F>
    bool frames_acked(runtime::Runtime& rt, std::uint32_t count, F change) {
        const auto goal = frames + count;
        for (int k = 0; frames < goal; ++k) {
            change(k);
            auto chunk = lan::testing::run_for(rt, lan::read_video_chunk(video.chunks), 5s);
            if (!chunk || !*chunk) return false;
            auto frame = net::reassemble_video(reassembly, **chunk);
            if (!frame) return false;
            if (!*frame) continue;
            ++frames;
            const net::VideoFeedback ack{net::VideoFeedback::Decoded{(*frame)->frame_id}};
            if (!lan::testing::run_for(rt, lan::send_feedback(video.feedback, ack), 20s)) return false;
        }
        return true;
    }
    bool ask_next_display(runtime::Runtime& rt) {
        const net::VideoFeedback next{net::VideoFeedback::NextDisplay{}};
        auto sent = lan::testing::run_for(rt, lan::send_feedback(video.feedback, next), 20s);
        return sent && *sent;
    }
};

// With two monitors each request for the next display switches to the
// other; the new source goes on sending as the old one did, so the frame
// credits came along.
TEST_P(HostVideo, NextDisplayAlternatesBetweenTwoMonitorsAndTheFramesGoOn) {
    media::testing::XServer server;
    media::testing::Painter painter(server.display());
    painter.add_monitor("BV-RIGHT", 960, 0, 960, 1080);
    painter.clear(0x000000);
    Lines lines;
    auto done = start(server.display(), lines);
    AckingController controller{lan::testing::controller_video(rt, pair->controller())};
    // Inside both monitors, so that each source sees it change.
    auto change = [&](int k) { painter.fill(1000, 100, 200, 200, k % 2 ? 0xffffff : 0x202020); };

    ASSERT_TRUE(controller.frames_acked(rt, 5, change));
    ASSERT_TRUE(controller.ask_next_display(rt));
    EXPECT_TRUE(lines.wait_for("video     the controller asked for the next display: 2 of 2, 960x1080 pixels"));
    EXPECT_TRUE(lines.wait_for("video     960x1080 on "));
    ASSERT_TRUE(controller.frames_acked(rt, 10, change));

    ASSERT_TRUE(controller.ask_next_display(rt));
    EXPECT_TRUE(lines.wait_for("video     the controller asked for the next display: 1 of 2, 1920x1080 pixels"));
    ASSERT_TRUE(controller.frames_acked(rt, 10, change));
    const auto all = lines.copy();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& l) { return l.starts_with("video     1920x1080 on "); }),
              2);
    for (const auto& line : all) EXPECT_FALSE(line.starts_with("video     stopped")) << line;
    cancel_task();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
}

// A cursor that gives one shape of each size, then nothing.
class ShapesOnce : public CursorWatch {
public:
    explicit ShapesOnce(std::vector<std::uint16_t> sides) : sides_(std::move(sides)) {}
    std::optional<net::PointerMessage> changed_shape() override {
        if (next_ == sides_.size()) return std::nullopt;
        const auto side = sides_[next_++];
        return shape(side);
    }
    std::optional<lan::DesktopPoint> position() override { return std::nullopt; }
    static net::PointerMessage shape(std::uint16_t side) {
        return {net::PointerMessage::Shape{0, 0, side, side, base::Bytes(std::size_t(side) * side * 4, 0x7f)}};
    }

private:
    std::vector<std::uint16_t> sides_;
    std::size_t next_ = 0;
};

// Over TCP a 256x256 shape is larger than a channel may carry: it is left
// out without a line and the next shape still goes; over QUIC both go.
TEST_P(HostVideo, A256PixelCursorIsLeftOutOverTcpOnly) {
    media::testing::XServer server;
    Lines lines;
    auto done = start(server.display(), lines, std::make_shared<ShapesOnce>(std::vector<std::uint16_t>{256, 32}));
    auto video = lan::testing::controller_video(rt, pair->controller());
    std::vector<base::Bytes> expected;
    if (GetParam() == Transport::Quic) expected.push_back(*net::encode_pointer_message(ShapesOnce::shape(256)));
    expected.push_back(*net::encode_pointer_message(ShapesOnce::shape(32)));
    for (const auto& want : expected) {
        auto got = lan::testing::read_pointer_bytes(rt, video.cursor);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), want.size());
        EXPECT_TRUE(*got == want);
    }
    cancel_task();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    for (const auto& line : lines.copy()) EXPECT_FALSE(line.starts_with("video     pointer")) << line;
}

TEST(LatencySummary, Table) {
    struct Case {
        std::vector<double> values;
        std::string text;
    };
    std::vector<double> twenty_one;
    for (int i = 21; i >= 1; --i) twenty_one.push_back(i);
    std::shuffle(twenty_one.begin(), twenty_one.end(), std::mt19937(7));
    const Case cases[] = {
        {{}, "no data"},
        {{4.25}, "p50 4.2 / p95 4.2 / max 4.2 ms (n=1)"},
        {twenty_one, "p50 11.0 / p95 20.0 / max 21.0 ms (n=21)"},
        // n=2: index 0.5 goes to 1, 0.95 to 1.
        {{3, 1}, "p50 3.0 / p95 3.0 / max 3.0 ms (n=2)"},
        // n=4: 1.5 goes to 2, 2.85 to 3.
        {{1, 2, 3, 4}, "p50 3.0 / p95 4.0 / max 4.0 ms (n=4)"},
    };
    for (auto c : cases) EXPECT_EQ(format_latency_summary(c.values), c.text) << c.text;
    EXPECT_EQ(latency_index(0.5, 21), 10u);
    EXPECT_EQ(latency_index(0.95, 21), 19u);
}

TEST(PointerEcho, Window) {
    lan::HostInputState state(true, std::chrono::steady_clock::now());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lan::is_pointer_echo(state, {100, 200}, t0));
    state.last_injected = lan::InjectedPointer{{100, 200}, t0};
    struct Case {
        std::chrono::milliseconds after;
        lan::DesktopPoint at;
        bool echo;
    };
    const Case cases[] = {
        {50ms, {900, 5}, true},     // within 100 ms: anywhere
        {99ms, {-40, 2000}, true},
        {100ms, {900, 5}, false},   // from 100 ms on: only within one pixel
        {150ms, {101, 199}, true},
        {150ms, {100, 200}, true},
        {150ms, {102, 200}, false},
        {150ms, {100, 198}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lan::is_pointer_echo(state, c.at, t0 + c.after), c.echo) << c.after.count() << " " << c.at.x;
}

TEST(FramePosition, Table) {
    const lan::InputGeometry g{{1920, 0, 1280, 1024}, {0, 0, 3200, 1080}, 640, 512};
    struct Case {
        lan::DesktopPoint at;
        std::optional<net::PointerMessage::Position> position;
    };
    const Case cases[] = {
        {{1920, 0}, net::PointerMessage::Position{0, 0}},
        {{1920 + 1279, 1023}, net::PointerMessage::Position{639, 511}},
        {{1920 + 641, 513}, net::PointerMessage::Position{320, 256}},
        {{1919, 10}, std::nullopt},  // left of the monitor
        {{3200, 10}, std::nullopt},  // right of it
        {{2000, 1024}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_position(g, c.at), c.position) << c.at.x << "," << c.at.y;
    EXPECT_EQ(frame_position({{0, 0, 10, 10}, {0, 0, 10, 10}, 0, 10}, {1, 1}), std::nullopt);
}

}  // namespace
}  // namespace bv::client
