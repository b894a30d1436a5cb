#pragma once
// What the pages' logic shares: a client of the current server with the
// account's token, and the outcome of a call as Common shows it.

#include <bv/app/server/server_api.hpp>

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace bv::screens {

// The state's current server, address, pin and token alike; null when no
// client can be made for it.
std::shared_ptr<app::ServerApi> current_api();

// The callback of a call whose outcome goes through Common (the message,
// and a sign-out on 401) while `page` lives, then to `done`.
template <typename T, typename Done>
auto settled(QObject* page, std::optional<QString> done_text, Done done);

// Runs `call` on the current server's client; its outcome goes through
// Common (the message, and a sign-out on 401) while `page` lives, then
// `done` (only while `page` lives) with the value on success.
template <typename T, typename Call, typename Done>
void run_call(QObject* page, Call call, std::optional<QString> done_text, Done done);

std::optional<app::ApiError> error_of(const app::ApiResult<void>& r);
template <typename T>
std::optional<app::ApiError> error_of(const app::ApiResult<T>& r) {
    return r ? std::nullopt : std::optional<app::ApiError>(r.error());
}

}  // namespace bv::screens

#include <bv/screens/common.hpp>

namespace bv::screens {

template <typename T, typename Done>
auto settled(QObject* page, std::optional<QString> done_text, Done done) {
    QPointer<QObject> self(page);
    return [self, done_text, done](app::ApiResult<T> r) mutable {
        const bool shown = !self.isNull();
        Common::instance().settle(error_of(r), done_text, shown);
        if (shown) done(std::move(r));
    };
}

template <typename T, typename Call, typename Done>
void run_call(QObject* page, Call call, std::optional<QString> done_text, Done done) {
    auto finish = settled<T>(page, std::move(done_text), std::move(done));
    auto api = current_api();
    if (!api) return finish(std::unexpected(app::ApiError::failed("No client for the server.")));
    call(*api, [api, finish](app::ApiResult<T> r) mutable { finish(std::move(r)); });
}

}  // namespace bv::screens
