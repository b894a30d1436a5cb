#include <bv/client/registration.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include <sys/utsname.h>

namespace bv::client {

RegistrationTimer steady_registration_timer() {
    return [](std::chrono::seconds length) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

std::chrono::seconds retry_delay(std::uint64_t failures) {
    static constexpr std::array<int, 5> waits{2, 5, 10, 20, 30};
    return std::chrono::seconds(waits[std::min<std::uint64_t>(failures, waits.size() - 1)]);
}

std::chrono::seconds heartbeat_delay(std::uint64_t heartbeat_s) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(heartbeat_s, 10, 300));
}

std::string system_description() {
    struct utsname names {};
    std::string system = "unknown", machine = "unknown";
    if (::uname(&names) == 0) {
        system = names.sysname;
        machine = names.machine;
    }
    auto lower = [](std::string text) {
        for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    return lower(system) + " " + lower(machine);
}

}  // namespace bv::client
