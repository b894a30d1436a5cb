// Plain UDP under QUIC: a run of datagrams sent in one segmented send comes
// out of the receive loop as the same datagrams, whether or not the kernel
// coalesced them on the way.

#include "support/quic_test_support.hpp"

#include <mutex>
#include <vector>

namespace bv::session::quic {
namespace {

using namespace testing;

struct Received {
    std::mutex mutex;
    std::vector<base::Bytes> datagrams;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return datagrams.size();
    }
};

base::Bytes numbered(std::size_t size, std::uint8_t seed) {
    base::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
    return out;
}

TEST(UdpReceive, ASegmentedRunArrivesAsItsDatagramsAndOversizedOnesAreDropped) {
    runtime::Runtime rt;
    auto receiver = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto received = std::make_shared<Received>();
    receiver->set_handler([received](base::ByteView datagram, const Udp::endpoint&, const Udp::endpoint&) {
        std::lock_guard lock(received->mutex);
        received->datagrams.emplace_back(datagram.begin(), datagram.end());
    });
    auto sender = must(bind_udp_socket(rt.executor(), loopback_v4()));
    const Udp::endpoint to = loopback_v4(receiver->local_endpoint().port());

    // Runs of 1,200-byte datagrams with a shorter last one, as a send pass
    // writes them; then one datagram too large to take, and a short one.
    struct Case {
        std::size_t segment, count, last;
    };
    std::vector<base::Bytes> expected;
    for (const Case c : {Case{1200, 20, 345}, Case{1452, 3, 1452}, Case{100, 1, 100}}) {
        base::Bytes run;
        for (std::size_t i = 0; i < c.count; ++i) {
            expected.push_back(numbered(i + 1 == c.count ? c.last : c.segment, static_cast<std::uint8_t>(i)));
            run.insert(run.end(), expected.back().begin(), expected.back().end());
        }
        ASSERT_FALSE(UdpBatchSender::send(sender.native_handle(), to, run, c.segment));
    }
    const base::Bytes oversized = numbered(UdpReceiveLoop::max_datagram + 1, 9);
    ASSERT_FALSE(UdpBatchSender::send(sender.native_handle(), to, oversized, oversized.size()));
    expected.push_back(numbered(64, 77));
    ASSERT_FALSE(UdpBatchSender::send(sender.native_handle(), to, expected.back(), expected.back().size()));

    ASSERT_TRUE(eventually([&] { return received->count() >= expected.size(); }));
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->datagrams, expected);
}

}  // namespace
}  // namespace bv::session::quic
