// Login codes written and read, and the sizes a picture is searched at.
#include <bv/app/qr/login_code.hpp>

#include <gtest/gtest.h>

namespace bv::app {
namespace {

// Pins down the text of a login code in both directions, and the sizes at which a picture is
// searched for one. login_qr strips the spaces from the id and percent-encodes the password's
// UTF-8 bytes, and parse_login_qr takes such a link or a bare nine-digit number. A wrong id
// rejects the whole text, while an empty or overlong password is dropped and the id kept.
TEST(LoginCode, Writes) {
    EXPECT_EQ(login_qr("123 456 789", "abc123"), "belvantor://connect?id=123456789&pw=abc123");
    EXPECT_EQ(login_qr("123456789", "a b&c"), "belvantor://connect?id=123456789&pw=a+b%26c");
    EXPECT_EQ(login_qr("123456789", "\xC3\xA9~-._"), "belvantor://connect?id=123456789&pw=%C3%A9~-._");
}

TEST(LoginCode, WrittenPasswordsReadBack) {
    // These passwords hold characters with a meaning of their own in a query, multi-byte text, and
    // the longest length that is read back, 64.
    for (std::string pw : std::vector<std::string>{"abc123", "a b&c", "x=y?z#%+", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", std::string(64, 'p')}) {
        EXPECT_EQ(parse_login_qr(login_qr("123 456 789", pw)), (LoginCode{"123456789", pw})) << pw;
    }
}

TEST(LoginCode, ReadsTable) {
    const auto none = std::optional<LoginCode>();
    const auto id_only = std::optional<LoginCode>(LoginCode{"123456789", std::nullopt});
    const auto with = [](std::string pw) { return std::optional<LoginCode>(LoginCode{"123456789", pw}); };
    const std::vector<std::pair<std::string, std::optional<LoginCode>>> cases = {
        {"123456789", id_only},
        {"  123 456 789 \n", id_only},
        {"123-456-789", id_only},
        {"\t123 - 456-789  ", id_only},
        {"12345678", none},
        {"1234567890", none},
        {"12345678a", none},
        {"belvantor://connect?id=123+456+789&pw=x", with("x")},
        {"belvantor://connect?id=123%20456%20789", id_only},
        {"belvantor://connect?id=123-456-789&pw=x", none},
        {"BELVANTOR://Connect?id=123456789&pw=x", with("x")},
        {"other://connect?id=123456789&pw=x", none},
        {"belvantor://elsewhere?id=123456789&pw=x", none},
        {"belvantor://connect?pw=x", none},
        {"belvantor://connect?id=&pw=x", none},
        {"belvantor://connect?id=123456789&pw=", id_only},
        {"belvantor://connect?id=123456789&pw", id_only},
        {"belvantor://connect?id=123456789", id_only},
        {"belvantor://connect?id=123456789&pw=" + std::string(65, 'p'), id_only},
        {"belvantor://connect?id=123456789&pw=" + std::string(64, 'p'), with(std::string(64, 'p'))},
        // Characters are counted as UTF-16 units: 32 emoji are 64 units, 33 are 66.
        {"belvantor://connect?id=123456789&pw=" + [] { std::string s; for (int i = 0; i < 32; ++i) s += "%F0%9F%98%80"; return s; }(),
         with([] { std::string s; for (int i = 0; i < 32; ++i) s += "\xF0\x9F\x98\x80"; return s; }())},
        {"belvantor://connect?id=123456789&pw=" + [] { std::string s; for (int i = 0; i < 33; ++i) s += "%F0%9F%98%80"; return s; }(), id_only},
        {"belvantor://connect?id=123456789&pw=%FF", id_only},
        {"belvantor://connect:abc?id=123456789&pw=x", none},
        {"belvantor://connect?id=123456789&pw=%zz", none},
        {"belvantor:connect?id=123456789", none},
        {"", none},
        {"belvantor://connect?id=1&id=123456789", id_only},
    };
    // Bare numbers may contain hyphens, but the id in a link may not; there a plus sign or %20
    // stands for a space. %FF is a valid escape for a byte that is not UTF-8, so the password
    // alone is lost, while %zz is no escape and rejects the link. Of two ids the last one counts.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_login_qr(text), expected) << text;
}

TEST(QrSearchSizes, Table) {
    using S = std::vector<PictureSize>;
    // The longer side is brought to 1600 and then to 800: 4000 shrinks by 0.4, which turns 3000
    // into 1200.
    EXPECT_EQ(qr_search_sizes(4000, 3000), (S{{1600, 1200}, {800, 600}}));
    // Pictures are never enlarged, so the first size is the picture's own. The second is scaled to
    // 800, giving 700 * 800 / 1000 = 560.
    EXPECT_EQ(qr_search_sizes(1000, 700), (S{{1000, 700}, {800, 560}}));
    EXPECT_EQ(qr_search_sizes(700, 1000), (S{{700, 1000}, {560, 800}}));
    EXPECT_EQ(qr_search_sizes(600, 600), (S{{600, 600}}));
    EXPECT_EQ(qr_search_sizes(1600, 900), (S{{1600, 900}, {800, 450}}));
    // At exactly 800 the two sizes would be equal, and the size is listed once.
    EXPECT_EQ(qr_search_sizes(800, 800), (S{{800, 800}}));
    EXPECT_EQ(qr_search_sizes(0, 0), S{});
}

}  // namespace
}  // namespace bv::app
