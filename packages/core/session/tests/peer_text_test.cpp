#include <bv/session/peer_text.hpp>

#include <gtest/gtest.h>

#include <string>

namespace bv::session {
namespace {

struct Case {
    const char* label;
    std::string in;
    std::string out;
};

class SanitizePeerText : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizePeerText, ReplacesHiddenCharacters) { EXPECT_EQ(sanitize_peer_text(GetParam().in), GetParam().out); }

// Each hidden range at both of its ends and just outside them.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizePeerText,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"plain", "Office laptop", "Office laptop"},
        Case{"nul", std::string("a\0b", 3), "a?b"}, Case{"tab_newline", "a\tb\nc\r", "a?b?c?"},
        Case{"unit_separator", "\x1f", "?"}, Case{"space_stays", " ", " "}, Case{"tilde_stays", "~", "~"},
        Case{"delete", "\x7f", "?"}, Case{"c1_first", "\xc2\x80", "?"}, Case{"c1_last", "\xc2\x9f", "?"},
        Case{"nbsp_stays", "\xc2\xa0", "\xc2\xa0"}, Case{"arabic_letter_mark", "\xd8\x9c", "?"},
        Case{"arabic_before_mark_stays", "\xd8\x9b", "\xd8\x9b"},
        Case{"en_quad_stays", "\xe2\x80\x8a", "\xe2\x80\x8a"}, Case{"zero_width_space", "\xe2\x80\x8b", "?"},
        Case{"right_to_left_mark", "\xe2\x80\x8f", "?"}, Case{"dash_stays", "\xe2\x80\x90", "\xe2\x80\x90"},
        Case{"left_to_right_embedding", "\xe2\x80\xaa", "?"}, Case{"right_to_left_override", "\xe2\x80\xae", "?"},
        Case{"narrow_nbsp_stays", "\xe2\x80\xaf", "\xe2\x80\xaf"}, Case{"word_joiner", "\xe2\x81\xa0", "?"},
        Case{"pop_directional_isolate", "\xe2\x81\xa9", "?"},
        Case{"inhibit_swapping_stays", "\xe2\x81\xaa", "\xe2\x81\xaa"}, Case{"byte_order_mark", "\xef\xbb\xbf", "?"},
        Case{"accents_and_emoji_stay", "Caf\xc3\xa9 \xf0\x9f\x96\xa5", "Caf\xc3\xa9 \xf0\x9f\x96\xa5"},
        Case{"invalid_bytes_one_by_one", "a\xff\xc3z", "a??z"}),
    [](const auto& info) { return std::string(info.param.label); });

// A name built to show as "admin" with a hidden tail: the override and the
// isolates are visible as "?" in what the person reads.
TEST(SanitizePeerText, ReorderingNameShowsItsMarks) {
    EXPECT_EQ(sanitize_peer_text("admin\xe2\x80\xae" "exe.txt\xe2\x81\xa6x\xe2\x81\xa9"), "admin?exe.txt?x?");
}

}  // namespace
}  // namespace bv::session
