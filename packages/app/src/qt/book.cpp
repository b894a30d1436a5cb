#include <bv/app/state/book.hpp>

#include <chrono>

namespace bv::app {

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool held(const std::weak_ptr<bool>& alive) {
    const auto a = alive.lock();
    return a && *a;
}

// A change at the server, then the book as it is there now.
Done<void> then_reload(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive,
                       Done<void> done) {
    return [api, &state, alive, done = std::move(done)](ApiResult<void> changed) {
        if (!held(alive)) return;
        if (!changed) return done(std::move(changed));
        load_book(api, state, alive, done);
    };
}

}  // namespace

void load_book(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive, Done<void> done) {
    if (!state.signed_in()) {
        state.show_local_book();
        return done({});
    }
    api->book([&state, alive, token = state.settings().server.token,
               done = std::move(done)](ApiResult<std::vector<BookEntry>> book) {
        // The state is gone: nothing to show the book in.
        if (!held(alive)) return;
        // Another account (or none) meanwhile: this book is no longer the one to show.
        if (state.settings().server.token != token) return done({});
        if (book) {
            state.show_server_book(std::move(*book));
        } else if (book.error().status == 404) {  // a server without address books
            state.show_local_book();
        } else {
            return done(std::unexpected(std::move(book.error())));
        }
        done({});
    });
}

void book_add(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive, std::string partner_id,
              std::string name, Done<void> done) {
    std::erase(partner_id, ' ');
    if (state.book_add_local(partner_id, name, now_ms())) return done({});
    api->book_add(partner_id, name, then_reload(api, state, std::move(alive), std::move(done)));
}

void book_remove(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive,
                 std::string partner_id, Done<void> done) {
    if (state.book_remove_local(partner_id)) return done({});
    api->book_remove(partner_id, then_reload(api, state, std::move(alive), std::move(done)));
}

}  // namespace bv::app
