#include <bv/client/host/host_documents.hpp>

#include <gtest/gtest.h>

namespace bv::client {
namespace {

HostConfig config_with_dir() {
    HostConfig c;
    c.dir = "/d";
    return c;
}

TEST(ReadHostConfig, Rules) {
    struct Case {
        std::string text;
        std::optional<HostConfig> config;  // none: refused
    };
    auto full = config_with_dir();
    full.server = "s.example";
    full.server_pin = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    full.name = " Desk ";
    full.allow = false;
    full.password = "pw";
    full.token = "t";
    full.port = 65535;
    full.bind = "::";
    full.input = false;
    auto nulls = config_with_dir();
    auto port0 = config_with_dir();
    port0.port = 0;
    const Case cases[] = {
        {R"({"dir":"/d"})", config_with_dir()},
        {R"({"dir":"/d","server":"s.example","server_pin":")"
         R"(0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef","name":" Desk ","allow":false,"password":"pw",)"
         R"("token":"t","port":65535,"bind":"::","input":false})",
         full},
        // null stands for the default wherever the member allows it
        {R"({"dir":"/d","server":null,"server_pin":null,"name":null,"password":null,"token":null,)"
         R"("port":null,"bind":null,"input":null})",
         nulls},
        {R"({"dir":"/d","port":0})", port0},
        // unknown members of any shape are skipped, repeated or not
        {R"({"x":1,"dir":"/d","y":{"port":1,"port":2},"x":[1,[2]]})", config_with_dir()},
        {R"( {"dir":"/d"} )", config_with_dir()},
        // refused
        {R"({})", std::nullopt},
        {R"({"dir":null})", std::nullopt},
        {R"({"dir":5})", std::nullopt},
        {R"({"dir":"/d","allow":null})", std::nullopt},
        {R"({"dir":"/d","allow":"yes"})", std::nullopt},
        {R"({"dir":"/d","input":1})", std::nullopt},
        {R"({"dir":"/d","port":1,"port":2})", std::nullopt},
        {R"({"dir":"/d","dir":"/d"})", std::nullopt},
        {R"({"dir":"/d","port":65536})", std::nullopt},
        {R"({"dir":"/d","port":-1})", std::nullopt},
        {R"({"dir":"/d","port":80.0})", std::nullopt},
        {R"({"dir":"/d","port":"80"})", std::nullopt},
        {R"({"dir":"/d","name":["a"]})", std::nullopt},
        {R"({"dir":"/d","server":{}})", std::nullopt},
        {R"({"dir":"/d"} {})", std::nullopt},
        {R"({"dir":"/d"},)", std::nullopt},
        {R"(["dir"])", std::nullopt},
        {R"("dir")", std::nullopt},
        {R"({"dir":"/d")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_host_config(c.text);
        if (c.config) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text;
            EXPECT_EQ(*read, *c.config) << c.text;
        } else {
            EXPECT_FALSE(read.has_value()) << c.text;
            if (!read) {
                EXPECT_FALSE(read.error().text.empty());
            }
        }
    }
}

TEST(ReadHostConfig, ValuesTheHostCouldNotStartWithAreRefusedNamingTheMember) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"dir":""})", "The host configuration: the member \"dir\" is empty."},
        {R"({"dir":"/d\u0000x"})", "The host configuration: the member \"dir\" holds the character U+0000."},
        {R"({"dir":"/d","server_pin":"ab"})",
         "The host configuration: the member \"server_pin\" must be 64 hex digits or null."},
        {R"({"dir":"/d","server_pin":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg"})",
         "The host configuration: the member \"server_pin\" must be 64 hex digits or null."},
        {R"({"dir":"/d","server_pin":""})",
         "The host configuration: the member \"server_pin\" must be 64 hex digits or null."},
        {R"({"dir":"/d","bind":"localhost"})",
         "The host configuration: the member \"bind\" must be an IPv4 or IPv6 address or null."},
        {R"({"dir":"/d","bind":"[::1]"})",
         "The host configuration: the member \"bind\" must be an IPv4 or IPv6 address or null."},
    };
    for (const auto& [text, refusal] : cases) {
        auto read = read_host_config(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().text, refusal);
    }
}

TEST(ReadHostConfig, RefusalsSaySomething) {
    EXPECT_EQ(read_host_config(R"({"dir":"/d","port":1,"port":2})").error().text,
              "The host configuration: the member \"port\" appears more than once.");
    EXPECT_EQ(read_host_config(R"({})").error().text, "The host configuration has no \"dir\".");
}

TEST(ReadSettings, Rules) {
    using S = Settings;
    const auto settings = [](std::optional<bool> allow, std::variant<S::NoChange, S::NewPassword, std::string> password,
                             std::optional<std::optional<std::string>> token) {
        S s;
        s.allow = allow;
        s.password = std::move(password);
        s.token = std::move(token);
        return s;
    };
    using None = std::optional<std::optional<std::string>>;
    struct Case {
        std::string text;
        std::optional<Settings> settings;
    };
    const Case cases[] = {
        {R"({})", settings({}, S::NoChange{}, None())},
        {R"({"allow":true})", settings(true, S::NoChange{}, None())},
        {R"({"allow":false})", settings(false, S::NoChange{}, None())},
        {R"({"allow":null})", settings({}, S::NoChange{}, None())},
        {R"({"new_password":false})", settings({}, S::NoChange{}, None())},
        {R"({"new_password":true})", settings({}, S::NewPassword{}, None())},
        {R"({"new_password":true,"password":"fixed"})", settings({}, std::string("fixed"), None())},
        {R"({"password":"fixed"})", settings({}, std::string("fixed"), None())},
        {R"({"password":null})", settings({}, S::NewPassword{}, None())},
        {R"({"token":"tok"})", settings({}, S::NoChange{}, std::optional<std::string>("tok"))},
        {R"({"token":""})", settings({}, S::NoChange{}, std::optional<std::string>())},
        {R"({"token":null})", settings({}, S::NoChange{}, std::optional<std::string>())},
        {R"({"other":[1,2],"allow":true})", settings(true, S::NoChange{}, None())},
        // refused: nothing changes
        {R"({"new_password":null})", std::nullopt},
        {R"({"new_password":"yes"})", std::nullopt},
        {R"({"password":""})", std::nullopt},
        {R"({"password":5})", std::nullopt},
        {R"({"allow":1})", std::nullopt},
        {R"({"token":false})", std::nullopt},
        {R"({"allow":true,"allow":false})", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"allow":true}x)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_settings(c.text);
        if (c.settings) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text;
            EXPECT_EQ(*read, *c.settings) << c.text;
        } else {
            EXPECT_FALSE(read.has_value()) << c.text;
        }
    }
    EXPECT_EQ(read_settings(R"({"password":""})").error().text, "The password cannot be empty.");
}

TEST(HostEventJson, EveryKindByteForByte) {
    struct Case {
        HostEvent event;
        std::string json;
        std::string logged;
    };
    const Case cases[] = {
        {event::Ready{std::nullopt, "pw", std::nullopt, {}},
         R"({"addresses":[],"event":"ready","partner_id":null,"password":"pw","server":null})",
         R"({"addresses":[],"event":"ready","partner_id":null,"server":null})"},
        {event::Ready{123456789, "p\"w", "s.example", {"10.0.0.1:47810", "[fd00::1]:47810"}},
         R"({"addresses":["10.0.0.1:47810","[fd00::1]:47810"],"event":"ready","partner_id":"123 456 789",)"
         R"("password":"p\"w","server":"s.example"})",
         R"({"addresses":["10.0.0.1:47810","[fd00::1]:47810"],"event":"ready","partner_id":"123 456 789",)"
         R"("server":"s.example"})"},
        {event::Status{"line\n\ttab \x01 \xc3\xa9"}, "{\"event\":\"status\",\"text\":\"line\\n\\ttab \\u0001 \xc3\xa9\"}", ""},
        {event::Password{"secret"}, R"({"event":"password","password":"secret"})", R"({"event":"password"})"},
        {event::Prompt{7, "Desk", "1.2.3.4:5", "0000 ffff", true, std::nullopt, 4294967295u},
         R"({"account":null,"address":"1.2.3.4:5","event":"prompt","fingerprint":"0000 ffff","id":7,"known":true,)"
         R"("name":"Desk","permissions":4294967295})",
         ""},
        {event::PromptGone{4294967295u}, R"({"event":"prompt_gone","id":4294967295})", ""},
        {event::SessionOpen{"Desk", "[::1]:9", 1, "quic", "acct"},
         R"({"account":"acct","address":"[::1]:9","event":"session","name":"Desk","permissions":1,"state":"open",)"
         R"("transport":"quic"})",
         ""},
        {event::SessionEnded{"us", "You ended the session."},
         R"({"by":"us","event":"session","state":"ended","text":"You ended the session."})", ""},
        {event::Error{"bad \\ thing"}, R"({"event":"error","text":"bad \\ thing"})", ""},
        {event::Link{"up", 18446744073709551615ull}, R"({"event":"link","rtt_ms":18446744073709551615,"state":"up"})", ""},
        {event::Link{"down", std::nullopt}, R"({"event":"link","rtt_ms":null,"state":"down"})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_event_json(c.event), c.json);
        EXPECT_EQ(host_event_log_json(c.event), c.logged.empty() ? c.json : c.logged);
    }
}

TEST(HostEventJson, BrokenUtf8DoesNotFailTheEvent) {
    EXPECT_EQ(host_event_json(event::Error{"a\xff"}), "{\"event\":\"error\",\"text\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace bv::client
