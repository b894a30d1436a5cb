// Serving an admitted controller over real sessions that a running host
// agent admitted, over QUIC and over TCP with TLS, with the host's screen a
// private X server: the controller's Screen shows it, and when the host
// ends the session the controller receives End with reason 1 and both logs
// get their lines.

#include <bv/client/serve.hpp>
#include <bv/client/video.hpp>

#include "support/h264_test_stream.hpp"
#include "support/media_sessions.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::Transport;
using lan::testing::Opening;
using lan::testing::SessionPair;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Serving : public ::testing::TestWithParam<Transport> {
protected:
    Serving() {
        folder = std::filesystem::temp_directory_path() /
                 ("bv-serve-" + std::to_string(::getpid()) + "-" + lan::testing::transport_name(GetParam()));
        std::filesystem::create_directories(folder);
    }
    ~Serving() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    runtime::Runtime& rt = runtime::shared_runtime();
    std::filesystem::path folder;
};

INSTANTIATE_TEST_SUITE_P(BothTransports, Serving, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return lan::testing::transport_name(info.param); });

TEST_P(Serving, TheScreenArrivesAndAnEndByTheHostReachesTheControllerAndTheLogs) {
    media::testing::XServer server;
    media::testing::Painter painter(server.display());
    painter.clear(0x000000);
    painter.fill(100, 100, 400, 300, 0xffffff);
    std::vector<std::uint8_t> expected(std::size_t(1920) * 1080 * 4);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            auto* p = &expected[(std::size_t(y) * 1920 + x) * 4];
            const bool in = x >= 100 && x < 500 && y >= 100 && y < 400;
            p[0] = p[1] = p[2] = in ? 255 : 0;
            p[3] = 255;
        }

    SessionPair pair(rt, GetParam(), Opening::Admitted);
    auto admitted = pair.take_admitted();
    // The Hello of a controller that wants the screen and the pointer.
    admitted->peer.capabilities = {std::string(capability_video), std::string(capability_input),
                                   std::string(capability_cursor_shape), std::string(capability_cursor_position)};

    auto events = std::make_shared<HostEventQueue>();
    auto shared = std::make_shared<HostShared>(rt.executor(), events);
    open_host_log(*shared, folder / "host.log");
    auto connections = open_connection_log(folder / "connections.log");
    ASSERT_TRUE(connections.has_value());
    auto [end_send, end_receive] = runtime::OneShot<std::monostate>::make(rt.executor());

    ServeArgs args{std::move(admitted), std::move(end_receive), shared, *connections, true, std::nullopt,
                   server.display(), &rt};
    auto served = boost::asio::co_spawn(rt.make_strand(), serve_controller(std::move(args)), boost::asio::use_future);

    // The controller shows what the host's screen shows.
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
    } watch;
    auto screen = media::Screen::create();
    screen->set_callback(
        [](void* user) {
            auto& w = *static_cast<Watch*>(user);
            std::lock_guard lock(w.mutex);
            w.changed.notify_all();
        },
        &watch);
    auto video = lan::testing::controller_video(rt, pair.controller());
    VideoStream stream{std::move(video.chunks), pair.controller().tcp()
                                                    ? FeedbackWriter(pair.controller().tcp()->shared())
                                                    : FeedbackWriter(std::get<session::quic::SendStream>(std::move(video.feedback)))};
    start_video_decoder(std::move(stream), screen, [](nlohmann::json) {}, rt);
    std::vector<std::uint8_t> copy(expected.size());
    double best = 0;
    {
        std::unique_lock lock(watch.mutex);
        watch.changed.wait_for(lock, 60s, [&] {
            const auto got = screen->copy_to(copy.data(), copy.size());
            if (got.width == 1920 && got.height == 1080) best = media::testing::psnr(copy, expected);
            return best >= 35;
        });
    }
    EXPECT_GE(best, 35);

    // The host ends the session: the controller reads End with reason 1.
    end_send.send(std::monostate{});
    auto step = lan::testing::run_for(rt, session::pump_step(pair.controller()), 30s);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, session::PumpStep(session::SessionEnded{host_end_reason, true}));
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    screen->set_callback(nullptr, nullptr);

    std::vector<std::string> kinds;
    while (auto event = events->try_pop()) kinds.push_back(host_event_json(*event));
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_NE(kinds[0].find(R"("state":"open")"), std::string::npos) << kinds[0];
    EXPECT_NE(kinds[0].find(std::string(R"("transport":")") + lan::testing::transport_name(GetParam())),
              std::string::npos)
        << kinds[0];
    EXPECT_NE(kinds[1].find(R"("by":"you")"), std::string::npos) << kinds[1];
    EXPECT_NE(kinds[1].find("You ended the session."), std::string::npos) << kinds[1];

    const auto connection_lines = read_all(folder / "connections.log");
    EXPECT_NE(connection_lines.find("\topened\t"), std::string::npos) << connection_lines;
    EXPECT_NE(connection_lines.find("\tended\tby=us reason="), std::string::npos) << connection_lines;
    const auto host_lines = read_all(folder / "host.log");
    EXPECT_NE(host_lines.find("video     1920x1080 on "), std::string::npos) << host_lines;
}

}  // namespace
}  // namespace bv::client
