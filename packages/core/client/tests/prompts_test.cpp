/*
 * Opens prompts on a host state and settles each by an answer, a timeout, a dropped answer or a
 * stop. The fixture puts a hand-driven timer into the host, so a prompt's waiting task stands
 * still until the test acts. Results show in three places: the PromptAnswer, the host's JSON
 * events and host.log. Tasks run on runtime threads, so the tests poll, with a bound, before they
 * act or compare. The last tests cover the session end signal kept in the same host state.
 */
#include <bv/client/host/prompts.hpp>

#include <bv/runtime/runtime.hpp>

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace bv::client {
namespace {

using testing::HostState;
using testing::read_text;
using testing::ScratchFolder;

// The prompts' timer under the test's hand: every wait ends when fire() is
// called, never by itself.
class ManualTimer {
public:
    explicit ManualTimer(runtime::Executor executor) : executor_(std::move(executor)) {}
    // The waits were queued on the runtime's threads: drop them under the lock.
    ~ManualTimer() {
        std::lock_guard lock(mutex_);
        waits_.clear();
    }
    PromptTimer timer() {
        // The body runs only once awaited and reaches this through the function object, so both
        // must still exist when a wait starts.
        return [this](std::chrono::seconds length) -> boost::asio::awaitable<void> {
            auto [sender, receiver] = runtime::OneShot<std::monostate>::make(executor_);
            {
                // Both lists grow under one lock: once started() shows n, fire() finds those n
                // senders. The scope frees the mutex before the co_await, or fire() could not take
                // it while a wait is open.
                std::lock_guard lock(mutex_);
                lengths_.push_back(length);
                waits_.push_back(std::move(sender));
            }
            co_await receiver.receive();
        };
    }
    void fire() {
        std::vector<runtime::OneShot<std::monostate>::Sender> waits;
        {
            std::lock_guard lock(mutex_);
            // Taken out first so that send() runs without the mutex. A wait that starts later
            // stays for the next fire(); lengths_ is kept, so started() counts from the beginning.
            waits.swap(waits_);
        }
        for (auto& w : waits) w.send(std::monostate{});
    }
    std::size_t started() {
        std::lock_guard lock(mutex_);
        return lengths_.size();
    }
    std::vector<std::chrono::seconds> lengths() {
        std::lock_guard lock(mutex_);
        return lengths_;
    }

private:
    runtime::Executor executor_;
    std::mutex mutex_;
    std::vector<std::chrono::seconds> lengths_;
    std::vector<runtime::OneShot<std::monostate>::Sender> waits_;
};

class PromptsTest : public ::testing::Test {
protected:
    PromptsTest() {
        host.shared->prompt_timer = timer.timer();
        open_host_log(*host.shared, folder.path() / "host.log");
    }
    // As the host does when it stops: an open prompt's task holds the host.
    // The waiting tasks use the timer, so they must be gone before it is.
    ~PromptsTest() override {
        withdraw_prompts(*host.shared);
        // About 10 s at most, so a task that never lets go fails the check below instead of
        // hanging. A count of 1 is the fixture's own pointer.
        for (int i = 0; i < 5000 && host.shared.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(host.shared.use_count(), 1);
    }

    session::PromptRequest request(std::string name = "Desk") {
        session::PromptRequest r;
        r.name = std::move(name);
        r.address = lan::SocketAddress(boost::asio::ip::make_address("10.0.0.7"), 50000);
        // prompt_json() spells these values out: the key's 32 bytes of 0xab are its eight groups
        // of abababab.
        r.key.fill(0xab);
        r.permissions = 1;
        r.known = false;
        return r;
    }

    // Events arrive from the runtime's workers; waits until n have come.
    std::vector<std::string> events(std::size_t n) {
        // seen grows over the whole test, so n counts from its start: events(3) includes what an
        // earlier events(1) returned. After about 10 s it gives back fewer, and the caller's
        // comparison fails.
        for (int i = 0; i < 5000 && seen.size() < n; ++i) {
            auto more = host.drain();
            seen.insert(seen.end(), more.begin(), more.end());
            if (seen.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    }

    void wait_for_timers(std::size_t n) {
        for (int i = 0; i < 5000 && timer.started() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Exact, so a prompt that starts two waits fails too. A failure here leaves only this
        // helper, not the test.
        ASSERT_EQ(timer.started(), n);
    }

    bool receive(session::PromptAnswer& answer) {
        auto value = runtime.block_on(answer.receive());
        EXPECT_TRUE(value.has_value());
        return value.value_or(true);
    }

    std::string log() { return read_text(folder.path() / "host.log"); }

    // Members are destroyed in reverse order: timer goes before host, which holds a function that
    // points at it, and runtime goes last.
    runtime::Runtime runtime;
    ScratchFolder folder;
    HostState host{runtime.executor()};
    ManualTimer timer{runtime.executor()};
    std::vector<std::string> seen;
};

std::string prompt_json(std::uint32_t id, const std::string& name) {
    return R"({"account":null,"address":"10.0.0.7:50000","event":"prompt","fingerprint":"abababab abababab )"
           R"(abababab abababab abababab abababab abababab abababab","id":)" +
           std::to_string(id) + R"(,"known":false,"name":")" + name + R"(","permissions":1})";
}

TEST_F(PromptsTest, AnswersFromAnotherThreadCountOnceEach) {
    auto first = prompt_user(host.shared, request("One"));
    // Ids follow the order of the calls, from 1. Both answers stay in scope, as dropping one
    // withdraws its prompt.
    auto second = prompt_user(host.shared, request("Two"));
    EXPECT_EQ(events(2), (std::vector<std::string>{prompt_json(1, "One"), prompt_json(2, "Two")}));
    wait_for_timers(2);

    // The application's thread, outside the runtime, while both waiting tasks run.
    std::thread([&] {
        answer_prompt(*host.shared, 2, false);
        answer_prompt(*host.shared, 1, true);
        answer_prompt(*host.shared, 1, false);  // already answered: ignored
        answer_prompt(*host.shared, 99, true);  // never given: ignored
    }).join();
    EXPECT_TRUE(receive(first));
    EXPECT_FALSE(receive(second));

    const auto text = log();
    EXPECT_NE(text.find(" answer    prompt 2: no\n"), std::string::npos);
    EXPECT_NE(text.find(" answer    prompt 1: yes\n"), std::string::npos);
    EXPECT_EQ(text.find("prompt 99"), std::string::npos);
    EXPECT_EQ(text.find("answer    prompt 1: no"), std::string::npos);
    EXPECT_EQ(timer.lengths(), (std::vector<std::chrono::seconds>{std::chrono::seconds(30), std::chrono::seconds(30)}));
    // An answer emits nothing further.
    EXPECT_EQ(events(2).size(), 2u);
    EXPECT_TRUE(host.shared->pending_prompts.empty());
}

TEST_F(PromptsTest, NoAnswerInTimeDeclines) {
    auto answer = prompt_user(host.shared, request());
    wait_for_timers(1);
    // fire() ends only waits already queued, hence wait_for_timers(1) before it; fired too early,
    // it would leave the prompt open.
    timer.fire();
    EXPECT_FALSE(receive(answer));
    EXPECT_EQ(events(3), (std::vector<std::string>{prompt_json(1, "Desk"),
                                                   R"({"event":"status","text":"No answer within 30 s: declined."})",
                                                   R"({"event":"prompt_gone","id":1})"}));
    answer_prompt(*host.shared, 1, true);  // too late: ignored
    EXPECT_EQ(log().find("answer    prompt"), std::string::npos);
}

TEST_F(PromptsTest, AControllerThatGoesAwayWithdrawsItsPrompt) {
    {
        // Leaving the scope destroys the answer, which is how a controller's departure reaches the
        // prompt.
        auto answer = prompt_user(host.shared, request());
        wait_for_timers(1);
    }
    EXPECT_EQ(events(2), (std::vector<std::string>{prompt_json(1, "Desk"), R"({"event":"prompt_gone","id":1})"}));
    answer_prompt(*host.shared, 1, true);
    EXPECT_EQ(log().find("answer    prompt"), std::string::npos);
}

TEST_F(PromptsTest, StoppingTheHostDeclinesWhatIsOpen) {
    auto answer = prompt_user(host.shared, request());
    wait_for_timers(1);
    // The open prompt gets an explicit no: receive() also checks that a value came. Unlike a
    // timeout, this adds no status event.
    withdraw_prompts(*host.shared);
    EXPECT_FALSE(receive(answer));
    EXPECT_EQ(events(2), (std::vector<std::string>{prompt_json(1, "Desk"), R"({"event":"prompt_gone","id":1})"}));
}

TEST_F(PromptsTest, ThePromptCarriesTheAccountAndKnownFlag) {
    auto r = request();
    r.account = "alice";
    r.known = true;
    r.permissions = 0;
    r.address = lan::SocketAddress(boost::asio::ip::make_address("fe80::1%2"), 9);
    auto answer = prompt_function(host.shared)(r);
    const auto got = events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("account":"alice","address":"[fe80::1%2]:9")"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(R"("known":true)"), std::string::npos);
    EXPECT_NE(got[0].find(R"("permissions":0})"), std::string::npos);
}

TEST_F(PromptsTest, EndingTheSessionFromAnotherThreadWakesItsTask) {
    auto [signal, ended] = runtime::OneShot<std::monostate>::make(runtime.executor());
    {
        std::lock_guard lock(host.shared->session_end_mutex);
        host.shared->session_end.emplace(std::move(signal));
    }
    std::promise<bool> woke;
    // State comes in as parameters, which live in the coroutine's frame; captures would die with
    // the temporary lambda before the task runs. woke is a reference, so the test must wait on it
    // before returning.
    auto task = [](runtime::OneShot<std::monostate>::Receiver ended, std::promise<bool>& woke) -> boost::asio::awaitable<void> {
        auto value = co_await ended.receive();
        // Empty if the signal was dropped unsent, so true means it was really fired.
        woke.set_value(value.has_value());
    }(std::move(ended), woke);
    runtime.spawn(std::move(task));

    std::thread([&] {
        end_host_session(*host.shared);
        end_host_session(*host.shared);  // nothing left to fire
    }).join();
    EXPECT_TRUE(woke.get_future().get());
    EXPECT_FALSE(host.shared->session_end.has_value());
}

TEST_F(PromptsTest, EndingWithoutASessionDoesNothing) {
    end_host_session(*host.shared);
    EXPECT_TRUE(events(0).empty());
}

}  // namespace
}  // namespace bv::client
