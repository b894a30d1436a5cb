// The host's input task over real loopback sessions, with an injector that
// records what it is given: what it says when input starts and ends, and
// that whatever ends input releases the keys still held.

#include <bv/client/host/host_input.hpp>
#include <bv/lan/input_stream.hpp>

#include "support/media_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::Transport;
using lan::testing::SessionPair;
using net::InputRecord;

class RecordingInjector : public InputInjector {
public:
    std::uint32_t inject(const lan::InputGeometry&, std::span<const InputRecord> records) override {
        std::lock_guard lock(mutex);
        injected.emplace_back(records.begin(), records.end());
        return std::uint32_t(records.size());
    }
    std::vector<std::vector<InputRecord>> copy() {
        std::lock_guard lock(mutex);
        return injected;
    }
    std::mutex mutex;
    std::vector<std::vector<InputRecord>> injected;
};

enum class EndBy { LengthAbove1024, DroppedController };

struct Case {
    Transport transport;
    bool control_allowed;
    EndBy end;
    std::vector<std::string> lines;
    std::vector<std::vector<InputRecord>> injected;
};

TEST(ReceiveInput, HowInputStartsAndEnds) {
    const InputRecord press = InputRecord::key(0x1E, true), release = InputRecord::key(0x1E, false);
    const Case cases[] = {
        // A length prefix of 1025 ends input; the key pressed before is released.
        {Transport::Quic, true, EndBy::LengthAbove1024,
         {"input     the controller started sending input; injecting it here",
          "input     input ended; 1 batches, 1 events injected; held keys released"},
         {{press}, {release}}},
        // Without control the batches are read and dropped.
        {Transport::Quic, false, EndBy::DroppedController,
         {"input     the controller started sending input; not allowed for this session: ignored",
          "input     input ended; 0 batches, 0 events injected; held keys released"},
         {}},
        {Transport::Tcp, false, EndBy::DroppedController,
         {"input     the controller started sending input; not allowed for this session: ignored",
          "input     input ended; 0 batches, 0 events injected; held keys released"},
         {}},
        {Transport::Tcp, true, EndBy::DroppedController,
         {"input     the controller started sending input; injecting it here",
          "input     input ended; 1 batches, 1 events injected; held keys released"},
         {{press}, {release}}},
    };
    auto& rt = runtime::shared_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(lan::testing::transport_name(c.transport) + (c.control_allowed ? " allowed" : " not allowed"));
        SessionPair pair(rt, c.transport);
        auto shared = std::make_shared<lan::HostInputState>(c.control_allowed, std::chrono::steady_clock::now());
        lan::set_input_geometry(*shared, {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1920, 1080});
        auto source = session::take_input_streams(pair.host());
        ASSERT_TRUE(source);
        std::mutex mutex;
        std::vector<std::string> lines;
        const LogFn log = [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        auto injector = std::make_shared<RecordingInjector>();
        auto done = boost::asio::co_spawn(rt.make_strand(), receive_input(std::move(*source), shared, log, injector),
                                          boost::asio::use_future);

        auto input = lan::testing::controller_input(rt, pair.controller());
        ASSERT_TRUE(lan::testing::run_for(rt, lan::send_input_batches(input, std::vector{press}), 20s));
        if (c.end == EndBy::LengthAbove1024) {
            const std::array<std::uint8_t, 2> length{0x04, 0x01};
            auto write = std::get<session::quic::SendStream>(input).write_all(length);
            auto written = lan::testing::run_for(rt, std::move(write), 20s);
            ASSERT_TRUE(written && *written);
        } else {
            // Input has started and the batch is taken before the session goes.
            auto started = [&] {
                std::lock_guard lock(mutex);
                return !lines.empty() && (!c.control_allowed || !injector->copy().empty());
            };
            for (int i = 0; i < 2000 && !started(); ++i) std::this_thread::sleep_for(10ms);
            pair.drop_controller();
        }
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        std::lock_guard lock(mutex);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(injector->copy(), c.injected);
    }
}

}  // namespace
}  // namespace bv::client
