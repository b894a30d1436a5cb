#pragma once
// What every exported function keeps: text arguments decoded alike, new
// texts for the caller, one id counter for hosts and sessions, tables of
// entries each under its own lock, and the failure boundary that turns any
// internal failure into the export's neutral value.

#include <bv/runtime/runtime.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv::client::ffi {

// The library's version, the one its hello announces.
inline constexpr std::string_view version = "0.1.0";

// Nothing for a null pointer; else the bytes before the first NUL, decoded
// as UTF-8 with U+FFFD in place of every ill-formed part.
std::optional<std::string> text_argument(const char* text);

// A new text for the caller: the bytes and one NUL, freed with free_text
// (bv_string_free). Null when the bytes hold a NUL themselves.
char* new_text(std::string_view bytes);
void free_text(char* text) noexcept;

// Hosts and sessions draw their ids from one counter: 1 first, each id
// handed out once, 0 never (it means refused).
class IdCounter {
public:
    std::uint64_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> next_{1};
};
// The process's one counter.
IdCounter& id_counter();

// Entries by id under the table's own mutex. The lock is held only while
// an action runs on one entry or an entry goes in or out; entries taken out
// are dropped by the caller, after the lock is released. An exception inside
// an action releases the lock and leaves the table as the action left it.
template <typename Entry>
class Table {
public:
    // Runs act(entry) under the lock; false when no entry has that id.
    template <typename Act>
    bool visit(std::uint64_t id, Act&& act) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        std::forward<Act>(act)(it->second);
        return true;
    }
    void insert(std::uint64_t id, Entry entry) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(id, std::move(entry));
    }
    std::optional<Entry> remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        std::optional<Entry> entry(std::move(it->second));
        entries_.erase(it);
        return entry;
    }
    std::vector<std::pair<std::uint64_t, Entry>> remove_all() {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::uint64_t, Entry>> all;
        all.reserve(entries_.size());
        for (auto& [id, entry] : entries_) all.emplace_back(id, std::move(entry));
        entries_.clear();
        return all;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
};

// One short line on standard error: the export and what failed.
void report_failure(const char* export_name, const char* what) noexcept;

// Runs an export's work. Whatever it throws is reported and discarded, and
// the export answers `neutral`.
template <typename Work, typename R = std::invoke_result_t<Work&>>
R boundary(const char* export_name, R neutral, Work&& work) noexcept {
    try {
        return work();
    } catch (const std::exception& e) {
        report_failure(export_name, e.what());
    } catch (...) {
        report_failure(export_name, "unknown exception");
    }
    return neutral;
}
// For an export without a result.
template <typename Work>
void boundary(const char* export_name, Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        report_failure(export_name, e.what());
    } catch (...) {
        report_failure(export_name, "unknown exception");
    }
}

// A blocking wait that began on one of the runtime's own threads, where it
// could wait for itself.
struct WaitOnRuntimeThread : std::logic_error {
    WaitOnRuntimeThread() : std::logic_error("a blocking wait began on a runtime thread") {}
};

// Blocks the calling thread until `task` has ended on `rt`; throws
// WaitOnRuntimeThread instead when the caller is one of rt's threads.
template <typename T>
T wait_outside(runtime::Runtime& rt, runtime::awaitable<T> task) {
    if (rt.owns_this_thread()) throw WaitOnRuntimeThread();
    return rt.block_on(std::move(task));
}

// A start's steps after its document was read: the runtime (built by the
// first start; a build that throws leaves the next start to try again),
// the entry created on it, its id, the entry in its table. A failure before
// the id is taken consumes none.
template <typename Entry, typename Create>
std::uint64_t start(Table<Entry>& table, IdCounter& ids, Create&& create,
                    runtime::Runtime& (*runtime)() = &runtime::shared_runtime) {
    auto& rt = runtime();
    Entry entry = std::forward<Create>(create)(rt);
    const auto id = ids.take();
    table.insert(id, std::move(entry));
    return id;
}

}  // namespace bv::client::ffi
