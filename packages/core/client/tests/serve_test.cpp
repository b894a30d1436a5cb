// Serving an admitted controller over real sessions that a running host
// agent admitted, over QUIC and over TCP with TLS, with the host's screen a
// private X server: the controller's Screen shows it and its input lands
// there; each way the session ends (by the host, by the controller, a lost
// connection, the serving task cancelled) gives its events and log lines,
// leaves no key or button held and no media thread running; the pointer's
// shape and position reach the controller without echoing its own moves.

#include <bv/client/host/serve.hpp>
#include <bv/client/host/x11_desktop.hpp>
#include <bv/client/session/video.hpp>
#include <bv/lan/input_stream.hpp>

#include "support/decoder_thread.hpp"
#include "support/h264_test_stream.hpp"
#include "support/media_sessions.hpp"
#include "support/screen_watch.hpp"
#include "support/x_cursor.hpp"
#include "support/x_input.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <bv/net/video_format.hpp>

#include <dirent.h>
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

// The program's threads whose names start with `prefix`.
int threads_named(std::string_view prefix) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) ++count;
    }
    ::closedir(dir);
    return count;
}

// A session that the agent admitted, served on a private X server, with the
// host's logs in `folder`. The controller asks for everything.
struct Served {
    Served(runtime::Runtime& rt, Transport transport, const std::string& display, const std::filesystem::path& folder)
        : rt(rt), pair(rt, transport, Opening::Admitted) {
        auto admitted = pair.take_admitted();
        permissions = admitted->permissions;
        admitted->peer.capabilities = {std::string(capability_video), std::string(capability_input),
                                       std::string(capability_cursor_shape),
                                       std::string(capability_cursor_position)};
        shared = std::make_shared<HostShared>(rt.executor(), events);
        open_host_log(*shared, folder / "host.log");
        auto connections = open_connection_log(folder / "connections.log");
        if (!connections) std::abort();
        auto [send, receive] = runtime::OneShot<std::monostate>::make(rt.executor());
        end_send.emplace(std::move(send));
        ServeArgs args{std::move(admitted), std::move(receive), shared, *connections, true, std::nullopt, display,
                       &rt};
        served = boost::asio::co_spawn(strand, serve_controller(std::move(args)),
                                       boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    }
    session::DirectSession& controller() { return pair.controller(); }
    void cancel_serving() {
        boost::asio::post(strand, [this] { cancel.emit(boost::asio::cancellation_type::terminal); });
    }

    runtime::Runtime& rt;
    SessionPair pair;
    std::uint32_t permissions = 0;
    std::shared_ptr<HostEventQueue> events = std::make_shared<HostEventQueue>();
    std::shared_ptr<HostShared> shared;
    std::optional<runtime::OneShot<std::monostate>::Sender> end_send;
    runtime::Executor strand = rt.make_strand();
    boost::asio::cancellation_signal cancel;
    std::future<void> served;
};

// Waits up to 20 s until the X server's input state satisfies `done`.
template <typename F>
media::testing::HeldInput wait_input_state(const std::string& display, F done) {
    auto state = media::testing::held_input(display);
    for (int i = 0; i < 2000 && !done(state); ++i) {
        std::this_thread::sleep_for(10ms);
        state = media::testing::held_input(display);
    }
    return state;
}

enum class Ending { ByHost, ByController, Lost, Cancelled };

std::string ending_name(Ending e) {
    switch (e) {
        case Ending::ByHost: return "ByHost";
        case Ending::ByController: return "ByController";
        case Ending::Lost: return "Lost";
        case Ending::Cancelled: return "Cancelled";
    }
    return "?";
}

class Serving : public ::testing::TestWithParam<std::tuple<Transport, Ending>> {
protected:
    Serving() {
        folder = std::filesystem::temp_directory_path() /
                 ("bv-serve-" + std::to_string(::getpid()) + "-" + lan::testing::transport_name(transport()) +
                  ending_name(ending()));
        std::filesystem::create_directories(folder);
    }
    ~Serving() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    Transport transport() const { return std::get<0>(GetParam()); }
    Ending ending() const { return std::get<1>(GetParam()); }

    runtime::Runtime& rt = runtime::shared_runtime();
    std::filesystem::path folder;
};

INSTANTIATE_TEST_SUITE_P(Endings, Serving,
                         ::testing::Combine(::testing::Values(Transport::Quic, Transport::Tcp),
                                            ::testing::Values(Ending::ByHost, Ending::ByController, Ending::Lost,
                                                              Ending::Cancelled)),
                         [](const auto& info) {
                             return lan::testing::transport_name(std::get<0>(info.param)) +
                                    ending_name(std::get<1>(info.param));
                         });

TEST_P(Serving, TheScreenAndInputFlowAndEveryEndingEndsTheMediaAndReleasesHeldInput) {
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

    testing::DecoderThread decoder;  // waited for once the session has ended
    Served s(rt, transport(), server.display(), folder);
    ASSERT_NE(s.permissions & 1, 0u);

    // The controller shows what the host's screen shows.
    testing::ScreenWatch watch;
    auto& controller = s.controller();
    auto video = lan::testing::controller_video(rt, controller);
    lan::VideoStream stream{std::move(video.chunks), std::move(video.feedback)};
    start_video_decoder(std::move(stream), watch.screen, [](SessionEvent) {}, rt, decoder.starter());
    const double best = watch.shows(expected, 35, 60s);
    EXPECT_GE(best, 35);

    // The controller presses "a" and the left button and holds them.
    auto input = lan::testing::controller_input(rt, controller);
    const std::vector<net::InputRecord> press = {net::InputRecord::move(100, 200), net::InputRecord::key(0x1E, true),
                                                 net::InputRecord::button(0, true)};
    ASSERT_TRUE(lan::testing::run_for(rt, lan::send_input_batches(input, press), 20s));
    constexpr std::uint8_t key_a = 38;
    auto held = wait_input_state(server.display(), [](const media::testing::HeldInput& h) {
        return h.key(key_a) && h.buttons == XCB_KEY_BUT_MASK_BUTTON_1;
    });
    ASSERT_TRUE(held.key(key_a));
    ASSERT_EQ(held.buttons, XCB_KEY_BUT_MASK_BUTTON_1);

    switch (ending()) {
        case Ending::ByHost: {
            s.end_send->send(std::monostate{});
            // The controller reads End with reason 1.
            auto step = lan::testing::run_for(rt, session::pump_step(controller), 30s);
            ASSERT_TRUE(step);
            EXPECT_EQ(*step, session::PumpStep(session::SessionEnded{host_end_reason, true}));
            break;
        }
        case Ending::ByController: {
            auto sent = lan::testing::run_for(rt, lan::send_end(controller, 2), 20s);
            ASSERT_TRUE(sent && *sent);
            break;
        }
        case Ending::Lost:
            s.pair.drop_controller();
            break;
        case Ending::Cancelled:
            s.cancel_serving();
            break;
    }
    ASSERT_EQ(s.served.wait_for(60s), std::future_status::ready);
    // The media have ended with the serving task: no source or encoder thread is left.
    EXPECT_EQ(threads_named("video-source"), 0);
    EXPECT_EQ(threads_named("h264-encoder"), 0);

    // Nothing stays held at the host. The releases went out before the task
    // ended; the X server takes them in its own time.
    held = wait_input_state(server.display(), [](const media::testing::HeldInput& h) { return !h.anything(); });
    EXPECT_FALSE(held.anything()) << "key a " << held.key(key_a) << ", buttons " << held.buttons << "\n" << read_all(folder / "host.log");

    std::vector<std::string> kinds;
    while (auto event = s.events->try_pop()) kinds.push_back(host_event_json(*event));
    ASSERT_FALSE(kinds.empty());
    EXPECT_NE(kinds[0].find(R"("state":"open")"), std::string::npos) << kinds[0];
    EXPECT_NE(kinds[0].find(std::string(R"("transport":")") + lan::testing::transport_name(transport())),
              std::string::npos)
        << kinds[0];
    const auto connection_lines = read_all(folder / "connections.log");
    EXPECT_NE(connection_lines.find("\topened\t"), std::string::npos) << connection_lines;
    const auto host_lines = read_all(folder / "host.log");
    EXPECT_NE(host_lines.find("video     1920x1080 on "), std::string::npos) << host_lines;
    EXPECT_NE(host_lines.find("input     the controller started sending input; injecting it here"), std::string::npos)
        << host_lines;

    struct Want {
        std::string by, text, closing;
    };
    std::optional<Want> want;
    switch (ending()) {
        case Ending::ByHost: want = Want{"you", "You ended the session.", "\tended\tby=us reason=by-person"}; break;
        case Ending::ByController:
            want = Want{"them", "The other computer ended the session.", "\tended\tby=peer reason=shutdown"};
            break;
        case Ending::Lost: want = Want{"lost", "The connection was lost (code ", "\tlost\tcode="}; break;
        case Ending::Cancelled: break;
    }
    if (!want) {
        // Cancelled: no closing event; the log's line says nothing was recorded.
        EXPECT_EQ(kinds.size(), 1u);
        EXPECT_NE(connection_lines.find("\tlost\tcode=unrecorded"), std::string::npos) << connection_lines;
        return;
    }
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_NE(kinds[1].find(R"("by":")" + want->by + "\""), std::string::npos) << kinds[1];
    EXPECT_NE(kinds[1].find(want->text), std::string::npos) << kinds[1];
    EXPECT_NE(connection_lines.find(want->closing), std::string::npos) << connection_lines;
}

// The pointer shape and positions that the host sends: a new cursor comes
// as its shape, a move by the person at the host as a position in frame
// pixels, and the controller's own injected move not at all.
class ServedPointer : public ::testing::TestWithParam<Transport> {
protected:
    runtime::Runtime& rt = runtime::shared_runtime();
};

INSTANTIATE_TEST_SUITE_P(BothTransports, ServedPointer, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return lan::testing::transport_name(info.param); });

TEST_P(ServedPointer, ShapesAndPositionsArriveWithoutEchoingTheControllersMoves) {
    media::testing::XServer server;
    media::testing::CursorSetter cursor(server.display());
    const auto folder = std::filesystem::temp_directory_path() /
                        ("bv-serve-pointer-" + std::to_string(::getpid()) + lan::testing::transport_name(GetParam()));
    std::filesystem::create_directories(folder);
    Served s(rt, GetParam(), server.display(), folder);
    auto video = lan::testing::controller_video(rt, s.controller());

    // Every message until `wanted` (included), at most 60.
    auto messages_until = [&](const net::PointerMessage& wanted) {
        const auto bytes = net::encode_pointer_message(wanted);
        std::vector<base::Bytes> seen;
        while (seen.size() < 60) {
            auto message = lan::testing::read_pointer_bytes(rt, video.cursor);
            if (!message) break;
            seen.push_back(std::move(*message));
            if (bytes && seen.back() == *bytes) break;
        }
        return seen;
    };
    auto contains = [](const std::vector<base::Bytes>& seen, const net::PointerMessage& m) {
        const auto bytes = net::encode_pointer_message(m);
        return bytes && std::find(seen.begin(), seen.end(), *bytes) != seen.end();
    };
    using Position = net::PointerMessage::Position;
    // The injected move needs the picture's place, which the first frames bring.
    ASSERT_TRUE(lan::testing::run_for(rt, lan::read_video_chunk(video.chunks), 30s));

    // A 16x16 opaque cursor with its hotspot at (3, 5): premultiplied and
    // straight colours are the same.
    std::vector<std::uint32_t> argb(16 * 16);
    base::Bytes rgba;
    for (std::size_t i = 0; i < argb.size(); ++i) {
        const std::uint8_t r = std::uint8_t(i), g = 0x40, b = std::uint8_t(255 - i);
        argb[i] = 0xff000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
        rgba.insert(rgba.end(), {r, g, b, 0xff});
    }
    cursor.set(16, 16, 3, 5, argb);
    const net::PointerMessage shape{net::PointerMessage::Shape{3, 5, 16, 16, rgba}};
    EXPECT_TRUE(contains(messages_until(shape), shape));

    // The person at the host moves the pointer.
    cursor.warp(300, 400);
    EXPECT_TRUE(contains(messages_until({Position{300, 400}}), {Position{300, 400}}));

    // The controller moves it: that position is never sent back.
    auto input = lan::testing::controller_input(rt, s.controller());
    const std::vector<net::InputRecord> move = {net::InputRecord::move(100, 200)};
    ASSERT_TRUE(lan::testing::run_for(rt, lan::send_input_batches(input, move), 20s));
    const auto moved = wait_input_state(server.display(), [](const auto& h) { return h.x == 100 && h.y == 200; });
    ASSERT_EQ(moved.x, 100);
    // Several pointer ticks see it, in the echo window and after it.
    std::this_thread::sleep_for(300ms);
    cursor.warp(500, 600);
    const auto seen = messages_until({Position{500, 600}});
    EXPECT_TRUE(contains(seen, {Position{500, 600}}));
    EXPECT_FALSE(contains(seen, {Position{100, 200}}));

    s.end_send->send(std::monostate{});
    ASSERT_EQ(s.served.wait_for(60s), std::future_status::ready);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A keyboard map other than the evdev one is said in "host.log".
TEST(InputInjectorOpening, AKeymapOtherThanEvdevIsWrittenToTheLog) {
    media::testing::XServer server;
    std::vector<std::string> lines;
    const LogFn log = [&lines](std::string_view line) { lines.emplace_back(line); };
    ASSERT_TRUE(x_input_injector(server.display(), log));
    EXPECT_TRUE(lines.empty());
    {
        // The older keycodes put Print Screen where evdev has Up.
        xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const xcb_keysym_t print = 0xff61;  // XK_Print
        xcb_change_keyboard_mapping(c, 1, 111, 1, &print);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }
    ASSERT_TRUE(x_input_injector(server.display(), log));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "input     the keyboard map of this X server is not the evdev one: keys may land wrong"});
}

}  // namespace
}  // namespace bv::client
