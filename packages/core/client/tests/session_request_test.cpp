// The session request document as the exports read it.

#include <bv/client/ffi/frame.hpp>
#include <bv/client/session/request.hpp>

#include <gtest/gtest.h>

namespace bv::client {
namespace {

std::string text_of(const base::SecretBytes& s) { return std::string(base::as_chars(s.view())); }

// The record as one comparable line.
std::string shown(const std::optional<SessionRequest>& r) {
    if (!r) return "refused";
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
    auto flag = [](std::optional<bool> b) { return b ? (*b ? "true" : "false") : "-"; };
    return "target=" + r->target + " server=" + opt(r->server) + " pin=" + opt(r->server_pin) + " password=\"" +
           text_of(r->password) + "\" token=" + (r->token ? "\"" + text_of(*r->token) + "\"" : "-") +
           " dir=" + r->dir + " name=" + opt(r->name) + " accept=" + opt(r->accept_identity) +
           " video=" + flag(r->video) + " control=" + flag(r->control);
}

// Read as the exports read their text argument.
std::string read(std::string_view text) {
    return shown(read_session_request(ffi::text_argument(std::string(text).c_str()).value()));
}

constexpr std::string_view minimal =
    "target=123456789 server=- pin=- password=\"\" token=- dir=/d name=- accept=- video=- control=-";

TEST(SessionRequest, Table) {
    struct Case {
        std::string_view document;
        std::string_view record;
    };
    const Case cases[] = {
        {R"({"target":"123456789","dir":"/d"})", minimal},
        {R"({"dir":"/d","target":"123456789","password":"pw"})",
         "target=123456789 server=- pin=- password=\"pw\" token=- dir=/d name=- accept=- video=- control=-"},
        {R"({"target":"123456789","dir":"/d","password":null})", "refused"},
        {R"({"target":"123456789","dir":"/d","token":null})", minimal},
        {R"({"target":"123456789","dir":"/d","server":null,"server_pin":null,"name":null,"accept_identity":null,
             "video":null,"control":null})",
         minimal},
        {R"({"target":"123456789","dir":"/d","target":"123456789"})", "refused"},
        {R"({"target":"123456789","port":{"a":[1,{"b":null}]},"dir":"/d","port":2})", minimal},
        {R"({"target":123456789,"dir":"/d"})", "refused"},
        {R"({"target":"123456789","dir":"/d","video":"yes"})", "refused"},
        {R"({"target":"123456789","dir":"/d"} {})", "refused"},
        {R"({"target":"123456789","dir":"/d"} x)", "refused"},
        {" \t\r\n{\"target\":\"123456789\",\"dir\":\"/d\"}\n ", minimal},
        {R"({"target":"123456789"})", "refused"},
        {R"({"dir":"/d"})", "refused"},
        {R"({"target":"123456789","dir":null})", "refused"},
        {R"({"Target":"123456789","dir":"/d"})", "refused"},
        {R"({"target":"123456789","dir":"/d","server":"","name":""})",
         "target=123456789 server=\"\" pin=- password=\"\" token=- dir=/d name=\"\" accept=- video=- control=-"},
        {R"({"target":" 192.0.2.7 ","dir":"/d","video":false,"control":true,"token":"tk","accept_identity":"ab"})",
         "target= 192.0.2.7  server=- pin=- password=\"\" token=\"tk\" dir=/d name=- accept=\"ab\" video=false "
         "control=true"},
        {"{\"target\":\"123456789\",\"dir\":\"/d\",\"name\":\"a\xFF" "b\"}",
         "target=123456789 server=- pin=- password=\"\" token=- dir=/d name=\"a\uFFFD" "b\" accept=- video=- "
         "control=-"},
        {R"(["1","s","p","pw","t","/d"])",
         "target=1 server=\"s\" pin=\"p\" password=\"pw\" token=\"t\" dir=/d name=- accept=- video=- control=-"},
        {R"(["1",null,null,"",null,"/d","n","k",true,false])",
         "target=1 server=- pin=- password=\"\" token=- dir=/d name=\"n\" accept=\"k\" video=true control=false"},
        {R"(["1","s","p","pw","t"])", "refused"},
        {R"(["1","s","p","pw","t","/d","n","k",true,false,null])", "refused"},
        {R"(["1",null,null,null,null,"/d"])", "refused"},
        {R"("target")", "refused"},
        {R"(null)", "refused"},
        {R"()", "refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.document), c.record) << c.document;
}

TEST(SessionRequest, SixStringsInAnArrayReadAsTheSixKeyObject) {
    EXPECT_EQ(read(R"(["1","s","p","pw","t","/d"])"),
              read(R"({"target":"1","server":"s","server_pin":"p","password":"pw","token":"t","dir":"/d"})"));
}

TEST(SessionRequest, EscapesAreUndoneAndNothingIsTrimmed) {
    auto r = read_session_request(R"({"target":"a\"b\u00e9","dir":" /d\n","password":" p "})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->target, "a\"b\xC3\xA9");
    EXPECT_EQ(r->dir, " /d\n");
    EXPECT_EQ(text_of(r->password), " p ");
}

}  // namespace
}  // namespace bv::client
