// The link peer program as the NAT lab drives it.

#include "support/child_process.hpp"
#include "support/test_server_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using bv::reg::testing::ChildProcess;
using bv::reg::testing::TestServer;

// A host whose first registration fails is ready without a partner id: the
// program says so in its line and goes on.
TEST(LinkPeerTool, AHostWithoutAPartnerIdSaysSo) {
    TestServer server({"--answer", "/api/agent/hello=500"});
    std::string folder = (std::filesystem::temp_directory_path() / "bv-link-peer-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(folder.data()));
    {
        ChildProcess host(BV_BINARY_DIR "/packages/core/client/bv_client_link_peer",
                          {"--role", "host", "--server", server.address(), "--ca", server.ca, "--root", server.root,
                           "--folder", folder});
        std::string line;
        do line = host.read_line();
        while (!line.starts_with("partner "));
        EXPECT_EQ(line, "partner none\n");
        const auto event = host.read_line();
        EXPECT_TRUE(event.starts_with("event ") && event.find(R"("event":"ready")") != std::string::npos &&
                    event.find(R"("partner_id":null)") != std::string::npos)
            << event;
    }
    std::filesystem::remove_all(folder);
}
