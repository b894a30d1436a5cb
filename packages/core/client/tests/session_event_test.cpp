// The session events as the application reads them, byte for byte.

#include <bv/client/session/event.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bv::client {
namespace {

namespace ev = session_event;

TEST(EventJson, EachVariant) {
    struct Case {
        SessionEvent event;
        std::string json;
    };
    const Case cases[] = {
        {ev::Status{"Connecting to 127.0.0.1:47810\u2026"},
         R"({"event":"status","text":"Connecting to 127.0.0.1:47810)" "\u2026" R"("})"},
        {ev::Open{255, lan::Transport::Tcp, "192.0.2.7:47810", "Desk", ev::Trust::Pinned},
         R"({"event":"open","permissions":255,"transport":"Tcp","address":"192.0.2.7:47810","computer":"Desk","trust":"pinned"})"},
        {ev::Open{1, lan::Transport::Quic, "[2001:db8::1]:5000", "", ev::Trust::Bound},
         R"({"event":"open","permissions":1,"transport":"Quic","address":"[2001:db8::1]:5000","computer":"","trust":"bound"})"},
        {ev::Open{0, lan::Transport::Quic, "a", "b", ev::Trust::Unknown},
         R"({"event":"open","permissions":0,"transport":"Quic","address":"a","computer":"b","trust":"unknown"})"},
        {ev::IdentityChanged{std::string(64, 'a'), std::string(64, '0')},
         R"({"event":"identity_changed","pinned":")" + std::string(64, 'a') + R"(","now":")" +
             std::string(64, '0') + R"("})"},
        {ev::Ended{ev::EndedBy::You, 1, "You ended the session."},
         R"({"event":"ended","by":"you","reason":1,"text":"You ended the session."})"},
        {ev::Ended{ev::EndedBy::Them, 7, "The other computer ended the session."},
         R"({"event":"ended","by":"them","reason":7,"text":"The other computer ended the session."})"},
        {ev::Ended{ev::EndedBy::Lost, 4, "The connection was lost (code 4)."},
         R"({"event":"ended","by":"lost","reason":4,"text":"The connection was lost (code 4)."})"},
        {ev::Ended{ev::EndedBy::Lost, 4294967295u, "x"},
         R"({"event":"ended","by":"lost","reason":4294967295,"text":"x"})"},
        {ev::Failed{6, "Wrong password."}, R"({"event":"failed","code":6,"text":"Wrong password."})"},
        {ev::Failed{2147483648u, ""}, R"({"event":"failed","code":2147483648,"text":""})"},
        {ev::Video{1920, 1080, 0, 0}, R"({"event":"video","width":1920,"height":1080,"fps":0.0,"kbps":0.0,"decoder":"software"})"},
        {ev::Video{1, 2, 29.9, 30.0}, R"({"event":"video","width":1,"height":2,"fps":29.9,"kbps":30.0,"decoder":"software"})"},
        {ev::Control{true, ""}, R"({"event":"control","ready":true,"text":""})"},
        {ev::Control{false, "Control did not start (code 1)."},
         R"({"event":"control","ready":false,"text":"Control did not start (code 1)."})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.json) << c.json;
}

TEST(EventJson, Reals) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::string_view written;
    };
    const Case cases[] = {
        {0.0, "0.0"},          {-0.0, "-0.0"},       {30.0, "30.0"},       {29.9, "29.9"},
        {0.1, "0.1"},          {12.0, "12.0"},       {4000.0, "4000.0"},   {1e15, "1000000000000000.0"},
        {1e16, "1e16"},        {1e21, "1e21"},       {1.5e300, "1.5e300"}, {123456.789, "123456.789"},
        {1e-5, "0.00001"},     {1e-6, "1e-6"},       {1e-7, "1e-7"},       {2.5e-7, "2.5e-7"},
        {-3.25, "-3.25"},      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"}, {inf, "null"},       {-inf, "null"},
    };
    for (const auto& c : cases) {
        auto json = event_json(ev::Video{0, 0, c.value, 0});
        const std::string prefix = R"({"event":"video","width":0,"height":0,"fps":)";
        ASSERT_TRUE(json.starts_with(prefix)) << json;
        EXPECT_EQ(json.substr(prefix.size(), c.written.size() + 1), std::string(c.written) + ",") << c.written;
    }
}

TEST(EventJson, TextEscapes) {
    struct Case {
        std::string text;
        std::string_view written;
    };
    const Case cases[] = {
        {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
        {"back\\slash/", R"("back\\slash/")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {"\x1F\x01\x7F", R"("\u001f\u0001)" "\x7F" R"(")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80\""},
        {"a\xFF" "b\xE2\x82", "\"a\uFFFD" "b\uFFFD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_json(ev::Status{c.text}), R"({"event":"status","text":)" + std::string(c.written) + "}")
            << c.written;
    }
}

}  // namespace
}  // namespace bv::client
