/*
 * Fills the function tables that a Core is built from with static functions that record their
 * calls and answer from memory. A test calls reset(), queues the texts that poll is to return,
 * builds a Core with core(), runs the code under test and then reads the recorded calls, inputs,
 * settings and answers. The state is static because plain function pointers carry no object, so
 * all tests in a process share it.
 */
#pragma once
// A core of C functions over queues the test fills, for the binding's and
// the state objects' rules that a real core cannot be made to show on
// demand (events in a given order, a start that answers when told). The
// real core runs in the tests that cross the network.

#include <bv/app/core/binding.hpp>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bv::app::core::testing {

struct Scripted {
    // Guards the queues, the recorded lists and the switches, since calls may come from several
    // threads.
    static inline std::mutex mutex;
    // Wakes host starts that wait for hold_host_start to be cleared.
    static inline std::condition_variable changed;
    static inline std::map<std::uint64_t, std::deque<std::string>> queues;  // poll texts by id
    static inline std::uint64_t next_id = 1;
    static inline std::vector<std::string> calls;  // "start {...}", "poll 3", "free 3", ...
    static inline int polls_after_last = 0;
    // text() counts up allocations and string_free() frees, so equal counts mean that each text
    // handed out was given back.
    static inline int frees = 0, allocations = 0;
    // While set, a start returns 0 in place of an id; the call is still recorded.
    static inline bool refuse = false;
    static inline bool hold_host_start = false;  // host starts wait while set
    static inline std::vector<std::pair<std::uint32_t, bool>> answers;
    static inline std::vector<std::string> inputs, settings;
    // A made-up address that is only handed out and compared, so nothing may read through it.
    static inline void* screen = reinterpret_cast<void*>(0x1000);
    static inline int releases = 0;

    static void reset() {
        std::lock_guard lock(mutex);
        queues.clear();
        // Ids begin at 1 again, so a test can queue texts for an id before the start that returns
        // it.
        next_id = 1;
        calls.clear();
        frees = allocations = releases = 0;
        refuse = hold_host_start = false;
        answers.clear();
        inputs.clear();
        settings.clear();
    }
    static void queue(std::uint64_t id, std::string text) {
        std::lock_guard lock(mutex);
        queues[id].push_back(std::move(text));
    }
    // Takes the lock itself, so it must not be called with the mutex held: std::mutex is not
    // recursive.
    static void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy, so a test can look through it while other threads go on recording.
    static std::vector<std::string> calls_now() {
        std::lock_guard lock(mutex);
        return calls;
    }
    static void release_host_starts() {
        {
            std::lock_guard lock(mutex);
            hold_host_start = false;
        }
        // Notifies after the lock is given up, so that a woken start can take it at once.
        changed.notify_all();
    }

    // Room for the text and its closing zero: "0.1.0" takes 6 bytes. The memory comes from malloc
    // and must go back through string_free, which uses free.
    static char* text(const std::string& s) {
        ++allocations;
        char* p = static_cast<char*>(std::malloc(s.size() + 1));
        std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    static char* version() { return text("0.1.0"); }
    static void string_free(char* p) {
        // Null is not counted, because poll returns it without an allocation.
        if (!p) return;
        ++frees;
        std::free(p);
    }
    // The record and the id are made under one lock, so ids follow the order of the recorded
    // starts.
    static std::uint64_t start(const char* doc, const char* what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::string(what) + " " + doc);
        return refuse ? 0 : next_id++;
    }
    static std::uint64_t session_start(const char* doc) { return start(doc, "session_start"); }
    // Hands out each queued text once, in order, and null when there is none. An id never seen
    // before gets an empty queue from operator[], so it gives null too. The caller owns the text.
    static char* poll(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto& q = queues[id];
        if (q.empty()) return nullptr;
        std::string t = std::move(q.front());
        q.pop_front();
        return text(t);
    }
    static void session_end(std::uint64_t id) { note("session_end " + std::to_string(id)); }
    static void session_free(std::uint64_t id) { note("session_free " + std::to_string(id)); }
    static void* session_screen(std::uint64_t) { return screen; }
    static void screen_release(void*) { ++releases; }
    static std::int32_t session_input(std::uint64_t, const char* items) {
        std::lock_guard lock(mutex);
        inputs.emplace_back(items);
        return 1;
    }
    static std::uint64_t host_start(const char* doc) {
        std::unique_lock lock(mutex);
        // Waiting gives up the mutex, so other calls go on meanwhile. The call is recorded only
        // after the wait, so a held start does not yet show in calls_now().
        changed.wait(lock, [] { return !hold_host_start; });
        calls.push_back(std::string("host_start ") + doc);
        // Hosts and sessions draw from one counter, so their ids do not collide in the shared
        // queues.
        return refuse ? 0 : next_id++;
    }
    static void host_set(std::uint64_t, const char* s) {
        std::lock_guard lock(mutex);
        settings.emplace_back(s);
    }
    static void host_answer(std::uint64_t, std::uint32_t prompt, std::uint8_t accept) {
        std::lock_guard lock(mutex);
        answers.emplace_back(prompt, accept != 0);
    }
    static void host_end_session(std::uint64_t id) { note("host_end_session " + std::to_string(id)); }
    static void host_stop(std::uint64_t id) { note("host_stop " + std::to_string(id)); }

    static std::shared_ptr<Core> core(bool with_input = true) {
        CoreFunctions f{&version,        &session_start,  &poll,        &session_end, &session_free,
                        &session_screen, &screen_release, &string_free, nullptr};
        // Without this the entry stays null, which gives a test a core that has no input function.
        if (with_input) f.session_input = &session_input;
        return std::make_shared<Core>(nullptr, f, host());
    }
    static HostFunctions host() {
        return {&host_start, &poll, &host_set, &host_answer, &host_end_session, &host_stop};
    }
};

}  // namespace bv::app::core::testing
