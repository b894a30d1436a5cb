#include "page_api.hpp"

#include <bv/app/state/app_state.hpp>
#include <bv/screens/app.hpp>

namespace bv::screens {

std::shared_ptr<app::ServerApi> current_api() {
    const app::AppState& state = App::state();
    const app::ServerApi& now = state.api();
    auto api = app::ServerApi::make(now.address(), now.pin(), now.token(), state.endpoints());
    return api ? *api : nullptr;
}

std::optional<app::ApiError> error_of(const app::ApiResult<void>& r) {
    return r ? std::nullopt : std::optional<app::ApiError>(r.error());
}

}  // namespace bv::screens
