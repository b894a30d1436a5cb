#include <bv/client/host/connection_log.hpp>

#include <bv/base/bytes.hpp>
#include <bv/crypto/state_file.hpp>

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

namespace bv::client {
namespace {

using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

lan::SocketAddress at(const char* ip, unsigned short port) {
    return lan::SocketAddress(boost::asio::ip::make_address(ip), port);
}

// The fields after the time stamp of every line.
std::vector<std::string> fields_after_time(const std::filesystem::path& path) {
    std::vector<std::string> out;
    const auto text = read_text(path);
    for (auto line : crypto::split_state_lines(text)) {
        const auto tab = line.find('\t');
        EXPECT_EQ(tab, 20u) << line;
        EXPECT_EQ(line[tab - 1], 'Z');
        out.emplace_back(line.substr(tab + 1));
    }
    return out;
}

TEST(ConnectionLogTexts, Fields) {
    EXPECT_EQ(connection_time_text(1709798709), "2024-03-07T08:05:09Z");
    EXPECT_EQ(connection_time_text(-1), "1970-01-01T00:00:00Z");
    EXPECT_EQ(connection_time_text(951782400), "2000-02-29T00:00:00Z");
    const std::pair<std::uint64_t, std::string> elapsed[] = {
        {0, "0s"}, {59, "59s"}, {61, "1m01s"}, {3599, "59m59s"}, {3601, "1h00m01s"}, {3723, "1h02m03s"}, {360000, "100h00m00s"}};
    for (const auto& [s, text] : elapsed) EXPECT_EQ(elapsed_text(s), text);
    const std::pair<std::uint32_t, std::string> permissions[] = {
        {0, "view"}, {1, "input"}, {3, "input+clipboard"}, {512, "0x200"}, {513, "input+0x200"},
        {0x1ff, "input+clipboard+sound+chat+file-receive+file-send+privacy+restart+settings"},
        {0xffff0010, "file-receive+0xffff0000"}};
    for (const auto& [bits, text] : permissions) EXPECT_EQ(permissions_text(bits), text);
    EXPECT_EQ(error_code_word(6), "auth-failed");
    EXPECT_EQ(error_code_word(10), "unavailable");
    EXPECT_EQ(error_code_word(0), "0");
    EXPECT_EQ(error_code_word(42), "42");
    EXPECT_EQ(reason_word(1), "by-person");
    EXPECT_EQ(reason_word(2), "shutdown");
    EXPECT_EQ(reason_word(7), "7");
}

TEST(ConnectionLogTexts, Names) {
    EXPECT_EQ(logged_name("Desk \"A\"\x07"), "Desk ?A??");
    EXPECT_EQ(logged_name("a\u202eb"), "a?b");
    EXPECT_EQ(logged_name(std::string(200, 'x')), std::string(128, 'x'));
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\u00e9";
    std::string kept;
    for (int i = 0; i < 128; ++i) kept += "\u00e9";
    EXPECT_EQ(logged_name(wide), kept);
}

TEST(HighestSessionNumber, Lines) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"", 0},
        {"t\tsession 41\topened\tx\nt\tsession 7\tended\tx\n", 41},
        {"t\tsession 3\topened\nt\t-\tnot-opened\tx\n", 3},
        {"t\tsession 18446744073709551615\tx", 18446744073709551615ull},
        {"t\tsession 18446744073709551616\tx\nt\tsession 2\tx", 2},
        {"t\tsession +5\tx\nt\tsession x\tx\nt\tsession \tx\nsession 9\tx\n", 0},
        {"t\tsession 5\tx\n\xff\n", 0},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(highest_session_number(text), n) << text;
}

class ConnectionLogTest : public ::testing::Test {
protected:
    ScratchFolder folder;
    std::filesystem::path path = folder.path() / "connections.log";
    crypto::PublicKey key = [] {
        crypto::PublicKey k;
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i);
        return k;
    }();
    std::string hex = base::to_hex(key);
};

TEST_F(ConnectionLogTest, LinesOfOneRun) {
    auto log = open_connection_log(path);
    ASSERT_TRUE(log.has_value());
    {
        auto first = session_opened(*log, at("10.0.0.9", 5000), false, key, "Desk", 1);
        EXPECT_EQ(first.number(), 1u);
        first.ended(0, 1);
        first.ended(2, 5);  // a second closing line never follows
    }
    {
        auto second = session_opened(*log, at("fd00::9", 6000), true, key, "", 0);
        second.ended(1, 2);
    }
    {
        auto third = session_opened(*log, at("10.0.0.9", 5001), false, key, "x", 3);
        third.ended(2, 42);
    }
    { auto fourth = session_opened(*log, at("10.0.0.9", 5002), false, key, "y", 0); }
    log_agent_event(**log, lan::AgentEvent{lan::AgentEvent::Ended{at("10.0.0.8", 1), 6, lan::Transport::Tcp}});
    log_agent_event(**log, lan::AgentEvent{lan::AgentEvent::TooManyStarts{at("10.0.0.8", 2)}});
    log_agent_event(**log, lan::AgentEvent{lan::AgentEvent::Arrived{at("10.0.0.8", 3), lan::Transport::Quic}});

    EXPECT_EQ(fields_after_time(path),
              (std::vector<std::string>{
                  "session 1\topened\tpeer=10.0.0.9:5000 transport=quic key=" + hex + " name=\"Desk\" permissions=input",
                  "session 1\tended\tby=us reason=by-person after=0s",
                  "session 2\topened\tpeer=[fd00::9]:6000 transport=tcp key=" + hex + " permissions=view",
                  "session 2\tended\tby=peer reason=shutdown after=0s",
                  "session 3\topened\tpeer=10.0.0.9:5001 transport=quic key=" + hex +
                      " name=\"x\" permissions=input+clipboard",
                  "session 3\tlost\tcode=42 after=0s",
                  "session 4\topened\tpeer=10.0.0.9:5002 transport=quic key=" + hex + " name=\"y\" permissions=view",
                  "session 4\tlost\tcode=unrecorded after=0s",
                  "-\tnot-opened\tpeer=10.0.0.8:1 transport=tcp code=auth-failed",
                  "-\tnot-opened\tpeer=10.0.0.8:2 transport=none code=too-many-starts",
              }));
}

TEST_F(ConnectionLogTest, NumberingCarriesOnAcrossRestartAndRotation) {
    std::string big = "2024-01-01T00:00:00Z\tsession 41\topened\tx\n2024-01-01T00:00:00Z\tsession 40\tended\tx\n";
    big.resize(connection_log_rotate_size, 'x');
    write_text(path, big);
    write_text(path.string() + ".1", "t\tsession 99999\topened\tx\n");  // replaced by the rotation
    {
        auto log = open_connection_log(path);
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(read_text(path.string() + ".1"), big);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        auto s = session_opened(*log, at("10.0.0.9", 1), false, key, "", 0);
        EXPECT_EQ(s.number(), 42u);
        s.ended(0, 1);
    }
    // Below the limit nothing moves, and the next start counts on.
    auto log = open_connection_log(path);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(read_text(path.string() + ".1"), big);
    EXPECT_EQ(session_opened(*log, at("10.0.0.9", 1), false, key, "", 0).number(), 43u);
}

TEST_F(ConnectionLogTest, ALogThatReachesTheLimitWhileTheHostRunsMovesAsideAndNumberingCarriesOn) {
    auto log = open_connection_log(path);
    ASSERT_TRUE(log.has_value());
    const auto rotated = path.string() + ".1";
    std::uint64_t last = 0;
    while (!std::filesystem::exists(rotated)) {
        auto s = session_opened(*log, at("10.0.0.9", 1), false, key, std::string(100, 'n'), 0);
        last = s.number();
        s.ended(0, 1);
    }
    EXPECT_GE(std::filesystem::file_size(rotated), connection_log_rotate_size);
    EXPECT_LT(std::filesystem::file_size(path), 1000u);
    EXPECT_EQ(session_opened(*log, at("10.0.0.9", 1), false, key, "", 0).number(), last + 1);
    log->reset();
    EXPECT_EQ((*open_connection_log(path))->take_session_number(), last + 2);
}

TEST_F(ConnectionLogTest, JustUnderTheLimitStays) {
    std::string text = "t\tsession 3\topened\tx\n";
    text.resize(connection_log_rotate_size - 1, 'x');
    write_text(path, text);
    auto log = open_connection_log(path);
    ASSERT_TRUE(log.has_value());
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".1"));
    EXPECT_EQ((*log)->take_session_number(), 4u);
}

TEST_F(ConnectionLogTest, AFolderThatIsMissingGivesAnError) {
    EXPECT_FALSE(open_connection_log(folder.path() / "missing" / "connections.log").has_value());
}

}  // namespace
}  // namespace bv::client
