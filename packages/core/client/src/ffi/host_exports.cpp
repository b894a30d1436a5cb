// The hosting exports: a table of running hosts by id, each reached only
// through its event queue, its command queue and its shared state. One
// host runs at a time: a start first stops every host the table holds.

#include <bv/client/ffi/belvantor_client.h>
#include <bv/client/ffi/frame.hpp>

#include <bv/client/host/host.hpp>
#include <bv/client/host/host_documents.hpp>
#include <bv/client/host/prompts.hpp>

#include <chrono>
#include <cstdlib>

namespace {

namespace ffi = bv::client::ffi;
using bv::client::HostRun;

// How long a start waits for each old host to end.
constexpr std::chrono::seconds old_host_wait{5};

// A host in the table; leaving it in any way stops the host.
struct HostEntry {
    explicit HostEntry(HostRun run) : run(std::move(run)) {}
    HostEntry(HostEntry&&) noexcept = default;
    HostEntry& operator=(HostEntry&&) noexcept = default;
    ~HostEntry() {
        if (run && run->shared) (void)bv::client::send_host_command(*run, bv::client::HostStop{});
    }
    std::optional<HostRun> run;
};

ffi::Table<HostEntry>& hosts() {
    static ffi::Table<HostEntry> table;
    return table;
}

}  // namespace

extern "C" {

uint64_t bv_host_start(const char* config) {
    return ffi::boundary("bv_host_start", std::uint64_t(0), [&]() -> std::uint64_t {
        auto text = ffi::text_argument(config);
        if (!text) return 0;
        auto read = bv::client::read_host_config(*text);
        if (!read) return 0;
        auto old = hosts().remove_all();
        std::vector<std::shared_future<void>> finishing;
        for (auto& [id, entry] : old) finishing.push_back(entry.run->finished);
        old.clear();  // each sends its host the stop
        if (!finishing.empty()) {
            // The runtime exists once a host did; a wait on its own thread
            // could wait for itself.
            if (bv::runtime::shared_runtime().owns_this_thread()) throw ffi::WaitOnRuntimeThread();
            for (auto& finished : finishing) (void)finished.wait_for(old_host_wait);
        }
        return ffi::start(hosts(), ffi::id_counter(), [&](bv::runtime::Runtime& rt) {
            bv::client::HostOptions options;
            options.rt = &rt;
            return HostEntry(bv::client::start_host(std::move(*read), std::move(options)));
        });
    });
}

char* bv_host_poll(uint64_t host) {
    return ffi::boundary("bv_host_poll", static_cast<char*>(nullptr), [&] {
        char* text = nullptr;
        hosts().visit(host, [&](HostEntry& entry) {
            if (auto event = entry.run->events->try_pop()) text = ffi::new_text(bv::client::host_event_json(*event));
        });
        return text;
    });
}

void bv_host_set(uint64_t host, const char* settings) {
    ffi::boundary("bv_host_set", [&] {
        auto text = ffi::text_argument(settings);
        if (!text) return;
        auto read = bv::client::read_settings(*text);
        if (!read) return;
        hosts().visit(host, [&](HostEntry& entry) {
            (void)bv::client::send_host_command(*entry.run, std::move(*read));
        });
    });
}

void bv_host_answer(uint64_t host, uint32_t prompt, uint8_t accept) {
    ffi::boundary("bv_host_answer", [&] {
        hosts().visit(host, [&](HostEntry& entry) { bv::client::answer_prompt(*entry.run->shared, prompt, accept != 0); });
    });
}

void bv_host_end_session(uint64_t host) {
    ffi::boundary("bv_host_end_session", [&] {
        hosts().visit(host, [](HostEntry& entry) { bv::client::end_host_session(*entry.run->shared); });
    });
}

void bv_host_stop(uint64_t host) {
    ffi::boundary("bv_host_stop", [&] { (void)hosts().remove(host); });
}

}  // extern "C"
