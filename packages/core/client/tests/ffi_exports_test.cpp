// The exported functions' tables through dlopen, in a fresh process whose
// sockets all open in a namespace of the test where nothing answers: ids,
// refused documents, ids of the other kind, the neutral values, the end and
// free of sessions while they connect, one host at a time, and many threads
// calling at once.

#include "support/host_fixture.hpp"
#include "support/netns.hpp"

#include <bv/client/ffi/belvantor_client.h>
#include <bv/runtime/runtime.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bv::client::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The library's exports, looked up by name.
struct Core {
    Core() : library(dlopen(BV_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    template <typename F>
    F get(const char* name) const {
        return reinterpret_cast<F>(dlsym(library, name));
    }
    void* library;
#define BV_EXPORT(name) decltype(&::name) name = get<decltype(&::name)>(#name)
    BV_EXPORT(bv_host_start);
    BV_EXPORT(bv_host_poll);
    BV_EXPORT(bv_host_set);
    BV_EXPORT(bv_host_answer);
    BV_EXPORT(bv_host_end_session);
    BV_EXPORT(bv_host_stop);
    BV_EXPORT(bv_session_start);
    BV_EXPORT(bv_session_poll);
    BV_EXPORT(bv_session_input);
    BV_EXPORT(bv_session_screen);
    BV_EXPORT(bv_session_end);
    BV_EXPORT(bv_session_free);
    BV_EXPORT(bv_screen_notify);
    BV_EXPORT(bv_screen_copy);
    BV_EXPORT(bv_screen_release);
    BV_EXPORT(bv_string_free);
#undef BV_EXPORT

    // The next event, waiting for it; nothing when none came in time.
    std::optional<json> next(char* (*poll)(uint64_t), uint64_t id, std::chrono::seconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (char* text = poll(id)) {
                auto event = json::parse(text);
                bv_string_free(text);
                return event;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
};

class Exports : public ::testing::Test {
public:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        auto made = lan::testing::NetNamespace::create(lan::testing::unique_netns_prefix() + "exports");
        ASSERT_TRUE(made) << made.error();
        ns.emplace(std::move(*made));
        // Nothing answers: every attempt waits until it is ended.
        auto rules = ns->nft("table inet blocked {\n  chain input {\n    type filter hook input priority 0;\n"
                             "    meta l4proto { udp, tcp } drop\n  }\n}\n");
        ASSERT_TRUE(rules.has_value()) << rules.error();
        auto entered = lan::testing::NamespaceThread::enter(*ns);
        ASSERT_TRUE(entered) << entered.error();
        inside = std::move(*entered);
        ASSERT_NE(core.library, nullptr) << dlerror();
    }
    std::string host_config(const std::string& name) const {
        return json{{"dir", (folder.path() / name).string()}, {"server", ""}, {"server_pin", nullptr},
                    {"name", "Desk"}, {"allow", true}, {"password", "secret12"}, {"token", nullptr}}
            .dump();
    }
    std::string request() const {
        return json{{"target", "127.0.0.1"}, {"password", "pw"}, {"dir", (folder.path() / "controller").string()}}
            .dump();
    }

    Core core;
    ScratchFolder folder;
    std::optional<lan::testing::NetNamespace> ns;
    std::unique_ptr<lan::testing::NamespaceThread> inside;
};

TEST_F(Exports, IdsNeutralValuesSessionsAndOneHostAtATime) {
    inside->run([&] {
        // A fresh process: the host first, then a session.
        const auto host = core.bv_host_start(host_config("host").c_str());
        EXPECT_EQ(host, 1u);
        const auto session = core.bv_session_start(request().c_str());
        EXPECT_EQ(session, 2u);

        // Refused documents take no id; ids of the other kind name nothing.
        for (const char* bad : {static_cast<const char*>(nullptr), "", "{", "[]", R"({"target":"x"} 1)"}) {
            EXPECT_EQ(core.bv_session_start(bad), 0u) << (bad ? bad : "null");
            EXPECT_EQ(core.bv_host_start(bad), 0u) << (bad ? bad : "null");
        }
        EXPECT_EQ(core.bv_host_poll(session), nullptr);
        EXPECT_EQ(core.bv_session_poll(host), nullptr);
        EXPECT_EQ(core.bv_session_screen(host), nullptr);
        for (uint64_t nobody : {uint64_t(0), uint64_t(999)}) {
            EXPECT_EQ(core.bv_host_poll(nobody), nullptr);
            EXPECT_EQ(core.bv_session_poll(nobody), nullptr);
            EXPECT_EQ(core.bv_session_input(nobody, "[]"), 0);
            EXPECT_EQ(core.bv_session_screen(nobody), nullptr);
            core.bv_session_end(nobody);
            core.bv_session_free(nobody);
            core.bv_host_set(nobody, R"({"allow":false})");
            core.bv_host_answer(nobody, 1, 1);
            core.bv_host_end_session(nobody);
            core.bv_host_stop(nobody);
        }

        // Input: an array is taken (an empty one queues nothing), anything else not.
        const struct {
            uint64_t id;
            const char* items;
            int32_t answer;
        } inputs[] = {{session, "[]", 1},
                      {session, "{}", 0},
                      {session, nullptr, 0},
                      {session, R"([{"t":"move","x":1,"y":2},{"t":"nothing"}])", 1},
                      {777, R"([{"t":"move","x":1,"y":2}])", 0}};
        for (const auto& in : inputs)
            EXPECT_EQ(core.bv_session_input(in.id, in.items), in.answer) << (in.items ? in.items : "null");

        // A new Screen is empty; NULL is refused.
        BvScreen* screen = core.bv_session_screen(session);
        ASSERT_NE(screen, nullptr);
        uint32_t w = 7, h = 7;
        EXPECT_EQ(core.bv_screen_copy(screen, nullptr, 100, &w, &h), 0u);
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(core.bv_screen_copy(nullptr, nullptr, 0, &w, &h), 0u);
        core.bv_screen_notify(nullptr, nullptr, nullptr);
        core.bv_screen_release(nullptr);

        // Ended while connecting: one "failed" "Stopped.", no "open"; a
        // second end does nothing and the events are still polled.
        core.bv_session_end(session);
        core.bv_session_end(session);
        std::vector<json> events;
        while (auto event = core.next(core.bv_session_poll, session, 10s)) {
            events.push_back(*event);
            if ((*event)["event"] == "failed") break;
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (json{{"event", "failed"}, {"code", 0}, {"text", "Stopped."}}));
        for (const auto& event : events) EXPECT_NE(event["event"], "open") << event;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(core.bv_session_poll(session), nullptr);
        core.bv_session_free(session);
        EXPECT_EQ(core.bv_session_poll(session), nullptr);
        // The reference taken before the free still answers.
        EXPECT_EQ(core.bv_screen_copy(screen, nullptr, 0, &w, &h), 0u);
        core.bv_screen_release(screen);

        // Freed right after its start: nothing is ever seen of it.
        const auto freed = core.bv_session_start(request().c_str());
        EXPECT_EQ(freed, 3u);
        BvScreen* kept = core.bv_session_screen(freed);
        core.bv_session_free(freed);
        EXPECT_FALSE(core.next(core.bv_session_poll, freed, 1s));
        EXPECT_EQ(core.bv_screen_copy(kept, nullptr, 0, nullptr, nullptr), 0u);
        core.bv_screen_release(kept);

        // The host runs: it reports. An unreadable configuration leaves it alone.
        EXPECT_TRUE(core.next(core.bv_host_poll, host));
        EXPECT_EQ(core.bv_host_start(R"({"dir":1})"), 0u);
        core.bv_host_set(host, "not settings");
        core.bv_host_set(host, R"({"new_password":true})");
        auto password = core.next(core.bv_host_poll, host);
        while (password && (*password)["event"] != "password") password = core.next(core.bv_host_poll, host);
        EXPECT_TRUE(password) << "the old host no longer runs";
        core.bv_host_end_session(host);  // no controller: nothing happens

        // A new start closes the old host, whose id then names nothing.
        const auto second = core.bv_host_start(host_config("second").c_str());
        EXPECT_EQ(second, 4u);
        EXPECT_EQ(core.bv_host_poll(host), nullptr);
        EXPECT_TRUE(core.next(core.bv_host_poll, second));

        // Stopped with events queued: they are gone.
        core.bv_host_set(second, R"({"new_password":true})");
        std::this_thread::sleep_for(300ms);
        core.bv_host_stop(second);
        EXPECT_EQ(core.bv_host_poll(second), nullptr);
    });
}

boost::asio::awaitable<uint64_t> start_host_here(std::string config) { co_return ::bv_host_start(config.c_str()); }

// Linked in rather than opened: the runtime's threads are the test's to use.
TEST_F(Exports, AHostStartOnARuntimeThreadWhileAHostRunsIsRefused) {
    inside->run([&] {
        const auto first = ::bv_host_start(host_config("host").c_str());
        ASSERT_NE(first, 0u);
        EXPECT_EQ(runtime::shared_runtime().block_on(start_host_here(host_config("second"))), 0u);
        // The old host was stopped before the wait was refused.
        EXPECT_EQ(::bv_host_poll(first), nullptr);
        const auto next = ::bv_host_start(host_config("third").c_str());
        EXPECT_EQ(next, first + 1);
        ::bv_host_stop(next);
    });
}

TEST_F(Exports, ManyThreadsAtOnce) {
    inside->run([&] {
        const auto host = core.bv_host_start(host_config("host").c_str());
        ASSERT_NE(host, 0u);
        std::vector<uint64_t> sessions;
        for (int i = 0; i < 4; ++i) sessions.push_back(core.bv_session_start(request().c_str()));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; !stop.load(); ++round) {
                    const auto id = sessions[std::size_t(round + t) % sessions.size()];
                    if (char* text = core.bv_session_poll(id)) core.bv_string_free(text);
                    (void)core.bv_session_input(id, R"([{"t":"move","x":3,"y":4}])");
                    if (BvScreen* screen = core.bv_session_screen(id)) {
                        core.bv_screen_notify(screen, nullptr, nullptr);
                        (void)core.bv_screen_copy(screen, nullptr, 0, nullptr, nullptr);
                        core.bv_screen_release(screen);
                    }
                    if (char* text = core.bv_host_poll(host)) core.bv_string_free(text);
                    if (round % 50 == 0) core.bv_session_end(id);
                }
            });
        }
        std::this_thread::sleep_for(1s);
        for (auto id : sessions) core.bv_session_free(id);
        stop = true;
        for (auto& thread : threads) thread.join();
        core.bv_host_stop(host);
    });
}

}  // namespace
}  // namespace bv::client::testing
