#include <bv/client/host/admission_tally.hpp>
#include <bv/client/host/connection_log.hpp>
#include <bv/crypto/state_file.hpp>

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

namespace bv::client {
namespace {

using Event = lan::AgentEvent;
using lan::Transport;

lan::SocketAddress at(const char* ip, unsigned short port) {
    return lan::SocketAddress(boost::asio::ip::make_address(ip), port);
}

Event ended(const char* ip, unsigned short port, std::uint32_t code, Transport t = Transport::Tcp) {
    return Event{Event::Ended{at(ip, port), code, t}};
}

TEST(AdmissionTally, TheFirstOfAKindFromASourceHasItsLinesAndTheRestOfTheSecondIsCounted) {
    struct Step {
        Event event;
        bool own_lines;
    };
    // Ports differ from one connection to the next; the source is the address.
    Step steps[] = {
        {Event{Event::Arrived{at("10.0.0.5", 1000), Transport::Tcp}}, true},
        {Event{Event::Arrived{at("10.0.0.5", 1001), Transport::Tcp}}, false},
        {Event{Event::Arrived{at("10.0.0.5", 1002), Transport::Quic}}, true},
        {Event{Event::Arrived{at("10.0.0.6", 1003), Transport::Tcp}}, true},
        {ended("10.0.0.5", 1000, 1), true},
        {ended("10.0.0.5", 1001, 1), false},
        {ended("10.0.0.5", 1004, 1), false},
        {ended("10.0.0.5", 1005, 5), true},
        {Event{Event::TooManyStarts{at("fd00::5", 7)}}, true},
        {Event{Event::TooManyStarts{at("fd00::5", 8)}}, false},
        // A checked password and a person's no are real attempts: each its own.
        {ended("10.0.0.5", 1006, 6), true},
        {ended("10.0.0.5", 1007, 6), true},
        {ended("10.0.0.5", 1008, 7), true},
        {ended("10.0.0.5", 1009, 7), true},
    };
    AdmissionTally tally;
    for (const auto& step : steps) {
        const auto tallied = tallied_event(step.event);
        const bool own = !tallied || tally.count(*tallied);
        EXPECT_EQ(own, step.own_lines) << agent_event_host_text(step.event).value_or("?");
    }
    const auto addr = [](const char* ip) { return boost::asio::ip::make_address(ip); };
    using Kind = TalliedEvent::Kind;
    const std::vector<AdmissionTally::Repeats> expected{
        {{Kind::Arrived, Transport::Tcp, 0, addr("10.0.0.5")}, 1},
        {{Kind::Ended, Transport::Tcp, 1, addr("10.0.0.5")}, 2},
        {{Kind::TooManyStarts, Transport::Quic, 0, addr("fd00::5")}, 1},
    };
    const auto repeats = tally.end_second();
    EXPECT_EQ(repeats, expected);
    std::vector<std::string> texts;
    for (const auto& r : repeats) texts.push_back(repeats_host_text(r));
    EXPECT_EQ(texts, (std::vector<std::string>{"arrived   10.0.0.5 over Tcp: 1 more in the second",
                                               "ended     10.0.0.5 over Tcp: protocol, 2 more in the second",
                                               "refused   fd00::5: too many starts, 1 more in the second"}));

    // A new second starts afresh; one that saw no repeats has no lines.
    EXPECT_TRUE(tally.count(*tallied_event(ended("10.0.0.5", 2000, 1))));
    EXPECT_TRUE(tally.end_second().empty());
    EXPECT_TRUE(tally.end_second().empty());
    EXPECT_FALSE(tallied_event(Event{Event::Admitted{}}));
}

TEST(AdmissionTally, OwnLinesOfEachEvent) {
    EXPECT_EQ(agent_event_host_text(Event{Event::Arrived{at("10.0.0.5", 1000), Transport::Quic}}),
              "arrived   10.0.0.5:1000 over Quic");
    EXPECT_EQ(agent_event_host_text(ended("fd00::1", 9, 4)), "ended     [fd00::1]:9 over Tcp: locked");
    EXPECT_EQ(agent_event_host_text(Event{Event::TooManyStarts{at("10.0.0.5", 3)}}),
              "refused   10.0.0.5:3: too many starts");
    EXPECT_FALSE(agent_event_host_text(Event{Event::Admitted{}}));
}

TEST(AdmissionTally, RepeatsInTheConnectionLog) {
    testing::ScratchFolder folder;
    const auto path = folder.path() / "connections.log";
    auto log = open_connection_log(path);
    ASSERT_TRUE(log.has_value());
    using Kind = TalliedEvent::Kind;
    const auto addr = boost::asio::ip::make_address("10.0.0.5");
    log_repeats(**log, {{Kind::Arrived, Transport::Tcp, 0, addr}, 4});
    log_repeats(**log, {{Kind::Ended, Transport::Quic, 1, addr}, 12});
    log_repeats(**log, {{Kind::TooManyStarts, Transport::Quic, 0, addr}, 3});
    std::vector<std::string> fields;
    const auto text = testing::read_text(path);
    for (auto line : crypto::split_state_lines(text)) fields.emplace_back(line.substr(line.find('\t') + 1));
    EXPECT_EQ(fields, (std::vector<std::string>{
                          "-\tnot-opened\tpeer=10.0.0.5 transport=quic code=protocol more=12",
                          "-\tnot-opened\tpeer=10.0.0.5 transport=none code=too-many-starts more=3",
                      }));
}

}  // namespace
}  // namespace bv::client
