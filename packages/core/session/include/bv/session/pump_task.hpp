#pragma once
// A task started on a strand that can be stopped from any thread and waited
// for; the session's reading and writing tasks of either transport are run
// this way.

#include <bv/runtime/queue.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <variant>

namespace bv::session {

struct PumpTask {
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
    std::shared_ptr<runtime::BoundedQueue<std::monostate>> finished;  // closed when the task ends
    void stop() const;
};

}  // namespace bv::session
