// The controller's input: the items the application sends, read into
// records, and the forwarder that takes the session's queued batches to a
// real agent over QUIC and over TCP.

#include <bv/client/ffi/frame.hpp>
#include <bv/client/session/input.hpp>

#include "support/media_sessions.hpp"

#include <bv/net/input_format.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace bv::client {
namespace {

using net::InputRecord;
using namespace std::chrono_literals;

TEST(ParseInput, Table) {
    struct Case {
        std::string_view text;
        std::optional<InputBatch> records;
    };
    const Case cases[] = {
        {"[]", InputBatch{}},
        {" [ ] \n", InputBatch{}},
        {R"({"t":"move","x":1,"y":2})", std::nullopt},
        {R"([] [])", std::nullopt},
        {R"("move")", std::nullopt},
        {R"([{"t":"move","x":0,"y":65535}])", InputBatch{InputRecord::move(0, 65535)}},
        {R"([{"t":"move","x":65536,"y":1}])", InputBatch{}},
        {R"([{"t":"move","x":12.5,"y":1}])", InputBatch{}},
        {R"([{"t":"move","x":"12","y":1}])", InputBatch{}},
        {R"([{"t":"move","x":-1,"y":1}])", InputBatch{}},
        {R"([{"t":"move","x":true,"y":1}])", InputBatch{}},
        {R"([{"t":"move","x":1}])", InputBatch{}},
        {R"([{"t":"move","x":1,"y":2,"z":3}])", InputBatch{InputRecord::move(1, 2)}},
        {R"([{"y":2,"x":1,"t":"move"}])", InputBatch{InputRecord::move(1, 2)}},
        {R"([{"t":"move","x":1,"x":1,"y":2}])", InputBatch{}},
        {R"([{"t":"move","t":"move","x":1,"y":2}])", InputBatch{}},
        {R"([{"t":"move","x":1,"y":2,"z":3,"z":4}])", InputBatch{InputRecord::move(1, 2)}},
        {R"([{"t":"button","b":5,"down":true},{"t":"move","x":3,"y":4}])", InputBatch{InputRecord::move(3, 4)}},
        {R"([{"t":"button","b":4,"down":false}])", InputBatch{InputRecord::button(4, false)}},
        {R"([{"t":"button","b":0,"down":1}])", InputBatch{}},
        {R"([{"t":"wheel","dx":0,"dy":-120}])", InputBatch{InputRecord{net::InputKind::Wheel, 0, 0, 0xFF88}}},
        {R"([{"t":"wheel","dx":32767,"dy":-32768}])", InputBatch{InputRecord::wheel(32767, -32768)}},
        {R"([{"t":"wheel","dx":32768,"dy":0}])", InputBatch{}},
        {R"([{"t":"wheel","dx":0,"dy":-32769}])", InputBatch{}},
        {R"([{"t":"key","hid":458756,"down":true}])", InputBatch{InputRecord{net::InputKind::Key, 1, 0x1E, 0}}},
        {R"([{"t":"key","hid":458756,"down":false}])", InputBatch{InputRecord::key(0x1E, false)}},
        // Page 7 usage 0x48 (Pause) has no scan code; page 9 is no key page.
        {R"([{"t":"key","hid":458824,"down":true}])", InputBatch{}},
        {R"([{"t":"key","hid":589825,"down":true}])", InputBatch{}},
        {R"([{"t":"key","hid":4294967296,"down":true}])", InputBatch{}},
        {R"([{"t":"release"}])", InputBatch{InputRecord::release_all()}},
        {R"([{"t":"release","x":1,"down":true}])", InputBatch{InputRecord::release_all()}},
        {R"([{"t":"Move","x":1,"y":2},{"x":1,"y":2},{"t":7},[1,2],null,"move"])", InputBatch{}},
        {R"([{"t":"move","x":1,"y":2},{"t":"bad"},{"t":"release"}])",
         InputBatch{InputRecord::move(1, 2), InputRecord::release_all()}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_input(c.text), c.records) << c.text;
}

// ---------------------------------------------------------------------------

// What a forwarder sent through a stand-in for the agent's flow.
struct Sent {
    std::mutex mutex;
    std::vector<InputBatch> calls;
    std::size_t fail_at = SIZE_MAX;  // the call that fails first, and all after it

    SendRecords send() {
        return [this](std::span<const InputRecord> records) -> boost::asio::awaitable<bool> {
            std::lock_guard lock(mutex);
            calls.emplace_back(records.begin(), records.end());
            co_return calls.size() - 1 < fail_at;
        };
    }
};

std::future<void> spawn_forwarder(std::shared_ptr<InputQueue> queue, SendRecords send) {
    auto task = forward_input(std::move(queue), std::move(send));
    return boost::asio::co_spawn(runtime::shared_runtime().make_strand(), std::move(task), boost::asio::use_future);
}

const InputBatch release{InputRecord::release_all()};

TEST(ForwardInput, AFailedSendSendsTheReleaseOnceAndNothingAfterIt) {
    auto queue = make_input_queue(runtime::shared_runtime().executor());
    Sent sent;
    sent.fail_at = 1;
    InputBatch first{InputRecord::move(1, 1)}, second{InputRecord::move(2, 2)}, third{InputRecord::move(3, 3)};
    ASSERT_TRUE(queue->try_push(first));
    ASSERT_TRUE(queue->try_push(second));
    ASSERT_TRUE(queue->try_push(third));
    ASSERT_EQ(spawn_forwarder(queue, sent.send()).wait_for(20s), std::future_status::ready);
    EXPECT_EQ(sent.calls, (std::vector<InputBatch>{{InputRecord::move(1, 1)}, {InputRecord::move(2, 2)}, release}));
    InputBatch later{InputRecord::move(4, 4)};
    EXPECT_FALSE(queue->try_push(later));
}

TEST(ForwardInput, ClosingTheQueueSendsWhatWasQueuedThenOneRelease) {
    auto queue = make_input_queue(runtime::shared_runtime().executor());
    Sent sent;
    auto done = spawn_forwarder(queue, sent.send());
    InputBatch a{InputRecord::key(0x1E, true)}, b{InputRecord::key(0x1E, false)};
    ASSERT_TRUE(queue->try_push(a));
    ASSERT_TRUE(queue->try_push(b));
    queue->close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(sent.calls, (std::vector<InputBatch>{{InputRecord::key(0x1E, true)},
                                                   {InputRecord::key(0x1E, false)},
                                                   release}));
}

// ---------------------------------------------------------------------------

using lan::Transport;
using lan::testing::HostInput;
using lan::testing::Opening;
using lan::testing::SessionPair;

// A controller admitted by a running agent, its forwarder on the session's
// input flow, and the agent's end of that flow.
class ForwardToAgent : public ::testing::TestWithParam<Transport> {
protected:
    runtime::Runtime& rt = runtime::shared_runtime();
    SessionPair pair{rt, GetParam(), Opening::Admitted};
    std::shared_ptr<InputQueue> queue = make_input_queue(rt.executor());
    std::future<void> forwarder;

    void SetUp() override {
        auto task = forward_input(queue, lan::testing::controller_input(rt, pair.controller()));
        forwarder = boost::asio::co_spawn(rt.make_strand(), std::move(task), boost::asio::use_future);
    }
    void TearDown() override {
        queue->close();
        forwarder.wait_for(20s);
    }
    void push(InputBatch batch) { ASSERT_TRUE(queue->try_push(batch)); }

    // The records of the next `count` wire batches, with their sizes.
    std::pair<InputBatch, std::vector<std::size_t>> receive(HostInput& host, std::size_t count) {
        InputBatch records;
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count; ++i) {
            auto bytes = host.next();
            if (!bytes) break;
            auto batch = net::decode_input_batch(*bytes);
            if (!batch) break;
            sizes.push_back(batch->size());
            records.insert(records.end(), batch->begin(), batch->end());
        }
        return {records, sizes};
    }
};

INSTANTIATE_TEST_SUITE_P(BothTransports, ForwardToAgent, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return lan::testing::transport_name(info.param); });

TEST_P(ForwardToAgent, BatchesKeepTheirOrderAndSplitAt204) {
    HostInput host(rt, pair.host());
    InputBatch many;
    for (std::uint16_t i = 0; i < 500; ++i) many.push_back(InputRecord::move(i, std::uint16_t(1000 - i)));
    const InputBatch click{InputRecord::button(0, true), InputRecord::button(0, false)};
    push(many);
    push(click);
    push({InputRecord::wheel(0, -120)});
    auto [records, sizes] = receive(host, 5);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{204, 204, 92, 2, 1}));
    InputBatch expected = many;
    expected.insert(expected.end(), click.begin(), click.end());
    expected.push_back(InputRecord::wheel(0, -120));
    EXPECT_EQ(records, expected);
}

TEST_P(ForwardToAgent, ClosingTheQueueSendsOneReleaseThenTheForwarderEnds) {
    HostInput host(rt, pair.host());
    push({InputRecord::key(0x2A, true)});
    queue->close();
    auto [records, sizes] = receive(host, 2);
    EXPECT_EQ(records, (InputBatch{InputRecord::key(0x2A, true), InputRecord::release_all()}));
    ASSERT_EQ(forwarder.wait_for(20s), std::future_status::ready);
    InputBatch later{InputRecord::move(1, 1)};
    EXPECT_FALSE(queue->try_push(later));
    EXPECT_FALSE(host.next(1s));
}

TEST_P(ForwardToAgent, AFailedSendEndsTheForwarderAndNothingIsSentAfterIt) {
    HostInput host(rt, pair.host());
    push({InputRecord::move(5, 5)});
    auto [first, sizes] = receive(host, 1);
    EXPECT_EQ(first, (InputBatch{InputRecord::move(5, 5)}));
    // The session ends under the forwarder: its next send fails.
    if (auto* pump = pair.controller().tcp())
        session::set_end(*pump->shared(), 1);
    else
        pair.controller().quic()->connection.close(0, "");
    InputBatch records(300, InputRecord::move(1, 1));
    push(records);
    ASSERT_EQ(forwarder.wait_for(20s), std::future_status::ready);
    InputBatch later{InputRecord::move(2, 2)};
    EXPECT_FALSE(queue->try_push(later));
    EXPECT_FALSE(host.next(1s));
}

}  // namespace
}  // namespace bv::client
