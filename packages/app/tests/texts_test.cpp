/*
 * Checks the translation tables on disk and the lookup built on them. The first two tests read the
 * real JSON files below packages/app and hold them against known_keys, the English table and a
 * short list of keys. The others feed Texts small tables from memory through assets_of, so their
 * results don't depend on the shipped wording. Together they fix the order of lookup (chosen
 * language, English, then the key itself), how parameters are filled in, and how codes and system
 * locales lead to a language.
 */
#include <bv/app/texts.hpp>

#include "known_keys.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace bv::app {
namespace {

const std::filesystem::path app_dir = std::filesystem::path(BV_SOURCE_DIR) / "packages/app";

// Assets from a map, for tables a test writes.
AssetReader assets_of(std::map<std::string, std::string> files) {
    // The closure owns the moved map, so the reader stays valid after the caller's temporary is
    // gone. A path that is not in the map gives nothing, like a file that does not exist.
    return [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
}

// A multiset keeps repeats: "X {address} and {address}" yields address twice, so a translation
// that drops one of them compares unequal.
std::multiset<std::string> placeholders(const std::string& text) {
    std::multiset<std::string> out;
    static const std::regex mark(R"(\{([A-Za-z0-9_]+)\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mark); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

// Splits at white space; repeated words collapse, and an empty text gives an empty set, which
// stands for a key without parameters.
std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// English is checked first because the other languages are then measured against it. A key that a
// translation lacks passes, since the loop visits just the keys a table has.
TEST(Texts, EveryLanguageFileIsValidWithKnownKeysAndEnglishPlaceholders) {
    const auto read = asset_folder(app_dir);
    std::map<std::string, std::set<std::string>> known;
    for (const auto& k : known_keys) known[k.key] = words(k.params);
    const auto english = read_text_table(read(text_asset_path("en")).value_or(""));
    ASSERT_TRUE(english);
    for (const auto& [key, text] : *english) {
        // Must stop the test here: known[key] below would insert an empty set for an unknown key,
        // and a text without placeholders would then match it.
        ASSERT_TRUE(known.contains(key)) << key;
        const auto marks = placeholders(text);
        // Compared as sets, so English may repeat a placeholder, but it has to use each declared
        // parameter at least once and no other.
        EXPECT_EQ(std::set<std::string>(marks.begin(), marks.end()), known[key]) << key;
    }
    // Pins the size of the list, so adding or removing a language means changing this number too.
    ASSERT_EQ(languages().size(), 53u);
    for (const auto& language : languages()) {
        const auto bytes = read(text_asset_path(language.code));
        ASSERT_TRUE(bytes) << language.code;
        const auto table = read_text_table(*bytes);
        ASSERT_TRUE(table) << language.code;
        for (const auto& [key, text] : *table) {
            // Keys under "web." may exist in a translation without an English counterpart, and
            // their placeholders are not compared. The English loop above makes no such exception.
            if (key.starts_with("web.")) continue;
            ASSERT_TRUE(english->contains(key)) << language.code << " " << key;
            // Here the counts matter as well, while the order of placeholders is free, as word
            // order differs between languages.
            EXPECT_EQ(placeholders(text), placeholders(english->at(key))) << language.code << " " << key;
        }
    }
}

TEST(Texts, EnglishHoldsTheKeysInUse) {
    const auto english = read_text_table(asset_folder(app_dir)(text_asset_path("en")).value_or(""));
    ASSERT_TRUE(english);
    for (const char* key : {"api.notAddress", "api.otherCertificate", "api.linkCertificate", "api.tlsFailed",
                            "api.unreachable", "api.timeout", "api.notBelvantor", "api.notLink",
                            "notice.sessionEnded", "notice.sessionOpen", "notice.update", "notice.updateBody",
                            "core.missing", "remote.couldNotStart", "remote.identityChanged", "remote.stopped"})
        EXPECT_TRUE(english->contains(key)) << key;
}

TEST(Texts, LookupFallsBackToEnglishThenTheKey) {
    Texts t;
    t.load("de", assets_of({{"assets/i18n/en.json", R"({"a.x": "X {address} and {address}", "a.y": "Y"})"},
                            {"assets/i18n/de.json", R"({"a.y": "Ypsilon"})"}}));
    EXPECT_EQ(t.t("remote.enterId"), "remote.enterId");
    EXPECT_EQ(t.t("a.x", {{"address", "x"}}), "X x and x");
    // A parameter that the text does not name is ignored, and a placeholder without a value stays
    // as written.
    EXPECT_EQ(t.t("a.x", {{"other", "x"}}), "X {address} and {address}");
    EXPECT_EQ(t.t("a.y"), "Ypsilon");
    EXPECT_EQ(t.code(), "de");
}

// The value of a is itself "{a}". Replacement must go over the original text once; searching the
// result again would find the same mark without end.
TEST(Texts, ParameterValuesAreNotSearchedAgain) {
    Texts t;
    t.load("en", assets_of({{"assets/i18n/en.json", R"({"k": "{a}|{a}"})"}}));
    EXPECT_EQ(t.t("k", {{"a", "{a}"}}), "{a}|{a}");
}

TEST(Texts, AMalformedTableCountsAsEmpty) {
    const std::string english = R"({"a.y": "Y"})";
    // In turn: a value that is not text, an array instead of an object, a byte that is not valid
    // UTF-8, an empty file, and an object without its closing brace. The last would show "Z" if
    // entries read before the error were kept.
    for (const std::string german : {R"({"a.y": 5})", R"([1])", "{\"a.y\": \"\xff\"}", "", R"({"a.y": "Z")"}) {
        Texts t;
        t.load("de", assets_of({{"assets/i18n/en.json", english}, {"assets/i18n/de.json", german}}));
        EXPECT_EQ(t.t("a.y"), "Y") << german;
    }
}

// The reported code and the loaded table are separate: "xx" reports "en", yet "a" is found in
// xx.json.
TEST(Texts, CodesOutsideTheListBecomeEnglishButKeepTheirTable) {
    Texts t;
    t.load("xx", assets_of({{"assets/i18n/xx.json", R"({"a": "A"})"}}));
    EXPECT_EQ(t.code(), "en");
    EXPECT_FALSE(t.rtl());
    EXPECT_EQ(t.t("a"), "A");
    // No tables are supplied, so the writing direction must come from the code alone. Reusing t
    // also shows that loading "de" afterwards resets it.
    for (const char* code : {"ar", "he", "fa"}) {
        t.load(code, assets_of({}));
        EXPECT_TRUE(t.rtl()) << code;
    }
    t.load("de", assets_of({}));
    EXPECT_FALSE(t.rtl());
    // Compares addresses: the lookup is case-sensitive here and falls back to the list's own first
    // entry, not to a copy.
    EXPECT_EQ(&language_of("DE"), &languages()[0]);
}

TEST(Texts, LocalesMapToLanguages) {
    // Case, "_" or "-", an encoding such as ".UTF-8" and a modifier such as "@euro" make no
    // difference. Region can decide the result: "zh_CN" gives zh-Hans while bare "zh" gives en,
    // and "bn_IN" gives bn-IN while bare "bn" gives bn-BD.
    const std::pair<const char*, const char*> cases[] = {
        {"pt_BR", "pt-BR"},      {"PT-BR", "pt-BR"},     {"en_US.UTF-8", "en"}, {"nb_NO", "no"},
        {"sr_Latn_RS", "rs-latin"}, {"zh_CN", "zh-Hans"}, {"zh", "en"},          {"zh-Hant-TW", "zh-Hant"},
        {"de_DE@euro", "de"},    {"fil_PH", "tl"},       {"", "en"},            {"C", "en"},
        {"bn_IN", "bn-IN"},      {"bn", "bn-BD"},
    };
    for (const auto& [locale, code] : cases) EXPECT_EQ(language_for_locale(locale), code) << locale;
}

}  // namespace
}  // namespace bv::app
