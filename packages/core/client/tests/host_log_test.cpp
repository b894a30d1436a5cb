#include <bv/client/host/host_shared.hpp>
#include <bv/crypto/state_file.hpp>

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace bv::client {
namespace {

using testing::HostState;
using testing::read_text;
using testing::ScratchFolder;

TEST(HostLogLine, TimeStamps) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0 00:00:00 x\n"},
        {-5, "0 00:00:00 x\n"},  // before 1970
        {86399, "0 23:59:59 x\n"},
        {86400, "1 00:00:00 x\n"},
        {1709798709, "19789 08:05:09 x\n"},
    };
    for (const auto& [seconds, line] : cases) EXPECT_EQ(host_log_line(seconds, "x"), line) << seconds;
}

TEST(HostLogLine, LocaleDoesNotReachTheDigits) {
    const char* was = std::setlocale(LC_ALL, nullptr);
    const std::string saved = was ? was : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "C.UTF-8")) {
        EXPECT_EQ(host_log_line(1709798709, "x"), "19789 08:05:09 x\n");
    }
    std::setlocale(LC_ALL, saved.c_str());
}

class HostLogTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    HostState host{io.get_executor()};
    ScratchFolder folder;
    std::filesystem::path log = folder.path() / "host.log";
};

TEST_F(HostLogTest, EventsGoToTheLogWithoutThePassword) {
    open_host_log(*host.shared, log);
    emit_host_event(*host.shared, event::Ready{std::nullopt, "correct horse battery", std::nullopt, {}});
    emit_host_event(*host.shared, event::Password{"correct horse battery"});
    host_log(*host.shared, "identity  0000 1111");

    EXPECT_EQ(host.drain(), (std::vector<std::string>{
                                R"({"addresses":[],"event":"ready","partner_id":null,"password":"correct horse battery","server":null})",
                                R"({"event":"password","password":"correct horse battery"})"}));
    const auto text = read_text(log);
    EXPECT_EQ(text.find("correct horse battery"), std::string::npos);
    const auto lines = crypto::split_state_lines(text);
    ASSERT_EQ(lines.size(), 3u);
    const std::string tails[] = {R"(event     {"addresses":[],"event":"ready","partner_id":null,"server":null})",
                                 R"(event     {"event":"password"})", "identity  0000 1111"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].ends_with(" " + tails[i])) << lines[i];
        // "<days> HH:MM:SS " before the text
        const auto first = lines[i].find(' ');
        EXPECT_EQ(lines[i].substr(first + 9, 1), " ");
        EXPECT_EQ(lines[i][first + 3], ':');
    }
}

TEST_F(HostLogTest, AnEventAfterTheHostWasRemovedStillReachesTheLog) {
    open_host_log(*host.shared, log);
    host.queue.reset();
    emit_host_event(*host.shared, event::Status{"late"});
    EXPECT_NE(read_text(log).find(R"(event     {"event":"status","text":"late"})"), std::string::npos);
}

TEST_F(HostLogTest, WithoutALogFileNothingIsWritten) {
    host_log(*host.shared, "nothing");
    emit_host_event(*host.shared, event::Status{"queued"});
    EXPECT_EQ(host.drain().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(HostLogTest, AppendsToAnExistingLog) {
    testing::write_text(log, "old line\n");
    open_host_log(*host.shared, log);
    log_callback(host.shared)("new");
    EXPECT_TRUE(read_text(log).starts_with("old line\n"));
    EXPECT_TRUE(read_text(log).ends_with(" new\n"));
}

TEST_F(HostLogTest, ALogThatReachesItsLimitWhileTheHostRunsMovesAside) {
    open_host_log(*host.shared, log);
    const std::string text(100, 'x');
    std::size_t lines = 0;
    while (!std::filesystem::exists(LogFile::rotated_path(log))) {
        host_log(*host.shared, text);
        ++lines;
    }
    // The line that found the log full went into the fresh one.
    EXPECT_GE(std::filesystem::file_size(LogFile::rotated_path(log)), log_rotate_size);
    EXPECT_LT(std::filesystem::file_size(LogFile::rotated_path(log)), log_rotate_size + 200);
    EXPECT_EQ(crypto::split_state_lines(read_text(log)).size(), 1u);
    EXPECT_EQ(crypto::split_state_lines(read_text(LogFile::rotated_path(log))).size(), lines - 1);
}

TEST(LogFile, RotatesAtOpeningAndBeforeEachWriteThatFindsItFull) {
    ScratchFolder folder;
    const auto path = folder.path() / "some.log";
    const auto older = LogFile::rotated_path(path);
    testing::write_text(path, std::string(10, 'a'));
    testing::write_text(older, "oldest\n");
    LogFile file;
    // Below the limit it is appended to; at it, moved aside first.
    ASSERT_FALSE(file.open(path, 20));
    file.write("bbbbbbbbbb");
    EXPECT_EQ(read_text(path), "aaaaaaaaaabbbbbbbbbb");
    file.write("c");
    EXPECT_EQ(read_text(older), "aaaaaaaaaabbbbbbbbbb");
    EXPECT_EQ(read_text(path), "c");
    ASSERT_FALSE(file.open(path, 1));
    EXPECT_EQ(read_text(older), "c");
    EXPECT_EQ(read_text(path), "");
    EXPECT_TRUE(file.open(folder.path() / "missing" / "x.log", 1));
    file.write("lost");
}

TEST_F(HostLogTest, ReadyCarriesTheCurrentPassword) {
    host.shared->password = base::SecretBytes(base::as_bytes("pw1"));
    emit_ready(*host.shared, 123456789, "s.example", lan::SocketAddress(boost::asio::ip::make_address("10.1.2.3"), 47811));
    EXPECT_EQ(host.drain(), (std::vector<std::string>{R"({"addresses":["10.1.2.3:47811"],"event":"ready",)"
                                                      R"("partner_id":"123 456 789","password":"pw1","server":"s.example"})"}));
}

TEST(ShownAddresses, Cases) {
    const auto at = [](const char* ip, unsigned short port) {
        return lan::SocketAddress(boost::asio::ip::make_address(ip), port);
    };
    const std::vector<std::string> local = {"192.168.1.5", "fd00::5", "not an address", "10.0.0.2"};
    struct Case {
        lan::SocketAddress listening;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {at("0.0.0.0", 47810), {"192.168.1.5:47810", "10.0.0.2:47810"}},
        {at("::", 47811), {"192.168.1.5:47811", "[fd00::5]:47811", "10.0.0.2:47811"}},
        {at("192.168.1.5", 47810), {"192.168.1.5:47810"}},
        {at("fd00::5", 9), {"[fd00::5]:9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_addresses(c.listening, local), c.shown);
}

}  // namespace
}  // namespace bv::client
