#include <bv/client/link/registration.hpp>

namespace bv::client {

namespace detail {
struct TokenState {
    explicit TokenState(runtime::Executor executor) : wake(std::move(executor), 1) {}
    mutable std::mutex mutex;
    std::optional<std::string> value;
    std::uint64_t version = 1;
    bool closed = false;
    // At most one pending wake-up; the waiter checks the version itself,
    // so a stale one only costs a look.
    runtime::BoundedQueue<bool> wake;
};
}  // namespace detail

std::pair<TokenSender, TokenReceiver> make_token_channel(runtime::Executor executor,
                                                         std::optional<std::string> first) {
    auto state = std::make_shared<detail::TokenState>(std::move(executor));
    state->value = std::move(first);
    return {TokenSender(state), TokenReceiver(state)};
}

TokenSender& TokenSender::operator=(TokenSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

TokenSender::~TokenSender() { close(); }

void TokenSender::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->wake.close();
    state_.reset();
}

void TokenSender::publish(std::optional<std::string> token) {
    {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(token);
        ++state_->version;
    }
    state_->wake.try_send(true);
}

std::optional<std::string> TokenReceiver::read() {
    std::lock_guard lock(state_->mutex);
    read_version_ = state_->version;
    return state_->value;
}

bool TokenReceiver::changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != read_version_;
}

bool TokenReceiver::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

boost::asio::awaitable<void> TokenReceiver::wait_change() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed || state_->version != read_version_) co_return;
        }
        if (!co_await state_->wake.receive()) co_return;  // closed
    }
}

}  // namespace bv::client
