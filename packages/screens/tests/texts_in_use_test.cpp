// Every text key that the screens name has its English text, and the
// screens' parameter filling matches the application's.

#include <bv/app/texts.hpp>
#include <bv/screens/i18n.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace bv::screens {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TextsInUse, EveryKeyTheScreensNameHasItsEnglishText) {
    const fs::path root = fs::path(BV_SOURCE_DIR) / "packages/screens";
    const auto english = app::read_text_table(read(fs::path(BV_SOURCE_DIR) / "packages/app/assets/i18n/en.json"));
    ASSERT_TRUE(english);
    // Literal keys only: qsTr("a.b") in QML, Common::t("a.b") and
    // I18n's t("a.b") in C++. Keys built at run time are covered by the
    // pages' own tests.
    const std::regex qml(R"re(qsTr\("([A-Za-z0-9]+\.[A-Za-z0-9.]+)"\))re");
    const std::regex cpp(R"re((?:Common::t|\bt)\("([A-Za-z0-9]+\.[A-Za-z0-9.]+)")re");
    std::set<std::string> missing;
    int seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        const bool is_qml = ext == ".qml";
        if (!is_qml && ext != ".cpp" && ext != ".hpp") continue;
        if (entry.path().string().find("/tests/") != std::string::npos) continue;
        const std::string text = read(entry.path());
        const std::regex& pattern = is_qml ? qml : cpp;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
            ++seen;
            const std::string key = (*it)[1];
            if (!english->contains(key)) missing.insert(key + " (" + entry.path().filename().string() + ")");
        }
    }
    EXPECT_GT(seen, 100);
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string out;
        for (const auto& m : missing) out += m + "\n";
        return out;
    }();
}

TEST(TextsInUse, FillingReplacesOnceAsTheTablesDo) {
    EXPECT_EQ(I18n::fill("X {a} and {a}", {{"a", "x"}}), "X x and x");
    EXPECT_EQ(I18n::fill("{a}|{b}", {{"a", "{b}"}, {"b", "B"}}), "{b}|B");
    EXPECT_EQ(I18n::fill("{open and {a}", {{"a", "A"}}), "{open and A");
    EXPECT_EQ(I18n::fill("{other}", {{"a", "A"}}), "{other}");
    EXPECT_EQ(I18n::fill("no marks", {}), "no marks");
}

}  // namespace
}  // namespace bv::screens
