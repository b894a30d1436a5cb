#pragma once
// The host's input task for one served controller: reads its input
// batches, passes them through the session's gate and injects what comes
// through. Keys and buttons the controller still holds are released however
// input ends, also when the task is cancelled.

#include <bv/client/host/host_video.hpp>
#include <bv/lan/host_input.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace bv::client {

// Puts input into the host's desktop; the number of events it inserted.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual std::uint32_t inject(const lan::InputGeometry& geometry, std::span<const net::InputRecord> records) = 0;
};

inline constexpr std::string_view input_ended_reason = "input ended";

// The task body. Over QUIC it reads the first input stream only; it ends
// without a line when none ever came.
boost::asio::awaitable<void> receive_input(session::InputSource source, std::shared_ptr<lan::HostInputState> shared,
                                           LogFn log, std::shared_ptr<InputInjector> injector);

}  // namespace bv::client
