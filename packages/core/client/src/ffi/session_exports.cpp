// The session exports: a table of running controller sessions by id, each
// reached only through its queues, its end signal and its Screen.

#include <bv/client/ffi/belvantor_client.h>
#include <bv/client/ffi/frame.hpp>

#include <bv/client/session/task.hpp>

namespace {

namespace ffi = bv::client::ffi;
using bv::client::SessionEntry;

ffi::Table<SessionEntry>& sessions() {
    static ffi::Table<SessionEntry> table;
    return table;
}

}  // namespace

extern "C" {

uint64_t bv_session_start(const char* request) {
    return ffi::boundary("bv_session_start", std::uint64_t(0), [&]() -> std::uint64_t {
        auto text = ffi::text_argument(request);
        if (!text) return 0;
        auto read = bv::client::read_session_request(*text);
        if (!read) return 0;
        return ffi::start(sessions(), ffi::id_counter(), [&](bv::runtime::Runtime& rt) {
            return bv::client::start_session(std::move(*read), rt);
        });
    });
}

char* bv_session_poll(uint64_t session) {
    return ffi::boundary("bv_session_poll", static_cast<char*>(nullptr), [&] {
        char* text = nullptr;
        sessions().visit(session, [&](SessionEntry& entry) {
            if (auto event = entry.events->try_pop()) text = ffi::new_text(bv::client::event_json(*event));
        });
        return text;
    });
}

int32_t bv_session_input(uint64_t session, const char* items) {
    return ffi::boundary("bv_session_input", std::int32_t(0), [&]() -> std::int32_t {
        auto text = ffi::text_argument(items);
        if (!text) return 0;
        auto batch = bv::client::parse_input(*text);
        if (!batch) return 0;
        const bool found = sessions().visit(session, [&](SessionEntry& entry) {
            if (!batch->empty()) (void)entry.input->try_push(*batch);
        });
        return found ? 1 : 0;
    });
}

BvScreen* bv_session_screen(uint64_t session) {
    return ffi::boundary("bv_session_screen", static_cast<BvScreen*>(nullptr), [&] {
        BvScreen* screen = nullptr;
        sessions().visit(session, [&](SessionEntry& entry) {
            // The new count leaves with the address; bv_screen_release takes it back.
            auto reference = entry.screen;
            screen = reinterpret_cast<BvScreen*>(reference.detach());
        });
        return screen;
    });
}

void bv_session_end(uint64_t session) {
    ffi::boundary("bv_session_end", [&] { sessions().visit(session, [](SessionEntry& entry) { entry.fire_end(); }); });
}

void bv_session_free(uint64_t session) {
    ffi::boundary("bv_session_free", [&] {
        auto entry = sessions().remove(session);
        if (entry) entry->fire_end();
    });
}

}  // extern "C"
