#include <bv/client/host/host_shared.hpp>

#include <bv/register/identifiers.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bv::client {

PromptTimer steady_prompt_timer() {
    return [](std::chrono::seconds length) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

void open_host_log(HostShared& shared, const std::filesystem::path& path) { (void)shared.log.open(path); }

std::string host_log_line(std::int64_t unix_seconds, std::string_view text) {
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds, 0));
    const auto rest = seconds % 86400;
    char stamp[48];
    // Plain integer formatting: no locale reaches digits or separators.
    const int n = std::snprintf(stamp, sizeof stamp, "%llu %02u:%02u:%02u ",
                                static_cast<unsigned long long>(seconds / 86400), unsigned(rest / 3600),
                                unsigned(rest / 60 % 60), unsigned(rest % 60));
    std::string line(stamp, std::size_t(n));
    line.append(text).push_back('\n');
    return line;
}

std::int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
}

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::uint64_t(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0));
}

void host_log(HostShared& shared, std::string_view text) {
    shared.log.write(host_log_line(unix_seconds_now(), text));
}

std::function<void(std::string_view)> log_callback(std::shared_ptr<HostShared> shared) {
    return [shared = std::move(shared)](std::string_view text) { host_log(*shared, text); };
}

void emit_host_event(HostShared& shared, HostEvent event) {
    host_log(shared, "event     " + host_event_log_json(event));
    if (auto queue = shared.events.lock()) queue->push(std::move(event));
}

std::vector<std::string> shown_addresses(const lan::SocketAddress& listening, std::span<const std::string> local) {
    if (!listening.address().is_unspecified()) return {lan::socket_address_text(listening)};
    std::vector<std::string> out;
    for (const auto& text : local) {
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(text, ec);
        if (ec || (listening.address().is_v4() && ip.is_v6())) continue;
        out.push_back(lan::socket_address_text(lan::SocketAddress(ip, listening.port())));
    }
    return out;
}

std::string secret_text(const base::SecretBytes& secret) {
    return std::string(base::as_chars(secret.view()));
}

void emit_ready(HostShared& shared, std::optional<std::uint32_t> partner_id, std::optional<std::string> server,
                const lan::SocketAddress& listening) {
    const auto local = listening.address().is_unspecified() ? reg::local_addresses() : std::vector<std::string>{};
    std::lock_guard lock(shared.password_mutex);
    emit_host_event(shared, event::Ready{partner_id, secret_text(shared.password), std::move(server),
                                         shown_addresses(listening, local)});
}

}  // namespace bv::client
