#include <bv/session/pump_task.hpp>

#include <boost/asio/post.hpp>

namespace bv::session {

namespace asio = boost::asio;

void PumpTask::stop() const {
    if (!cancel) return;
    asio::post(strand, [cancel = cancel] { cancel->emit(asio::cancellation_type::terminal); });
}

}  // namespace bv::session
