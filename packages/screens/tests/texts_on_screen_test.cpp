// In every complete language, what the pages show is that language's text:
// no key name (a key without any text shows as itself) and no English left
// behind (a text written into a screen instead of asked for by its key).
// The texts are read from the item tree of the real root, with every lazy
// part of each page made.

#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/i18n.hpp>

#include <gtest/gtest.h>

#include <QQmlProperty>
#include <QQuickItem>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/offline_setup.hpp"
#include "support/screen_test.hpp"

namespace bv::screens::testing {
namespace {

namespace fs = std::filesystem;

app::TextTable table(const std::string& code) {
    std::ifstream in(fs::path(BV_SOURCE_DIR) / "packages/app/assets/i18n" / (code + ".json"));
    std::stringstream s;
    s << in.rdbuf();
    auto read = app::read_text_table(s.str());
    return read ? *read : app::TextTable{};
}

// Every item below `item`, through the visual tree (a Repeater's items are
// not its QObject children).
void walk(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
    visit(item);
    for (QQuickItem* child : item->childItems()) walk(child, visit);
}

// Makes every lazy part of the tree (tab bodies wait until they are next to
// the shown one), until no inactive loader is left.
void make_everything(QmlWindow& w) {
    for (int round = 0; round < 10; ++round) {
        bool made = false;
        walk(w.window().contentItem(), [&](QQuickItem* item) {
            if (QString::fromLatin1(item->metaObject()->className()).startsWith("QQuickLoader") &&
                !item->property("active").toBool()) {
                item->setProperty("active", true);
                made = true;
            }
        });
        w.next_frame();
        if (!made) return;
    }
}

std::multiset<std::string> shown_texts(QmlWindow& w) {
    std::multiset<std::string> out;
    walk(w.window().contentItem(), [&](QQuickItem* item) {
        for (const char* name : {"text", "placeholderText", "title"}) {
            const QVariant v = item->property(name);
            if (v.typeId() != QMetaType::QString) continue;
            const std::string text = v.toString().toStdString();
            if (!text.empty()) out.insert(text);
        }
    });
    return out;
}

// The texts of a table, those with parameters as patterns.
class TextSet {
public:
    explicit TextSet(const app::TextTable& t) {
        for (const auto& [key, text] : t) {
            if (text.find('{') == std::string::npos) {
                plain_.insert(text);
                continue;
            }
            std::string pattern;
            for (std::size_t at = 0; at < text.size();) {
                if (text[at] == '{') {
                    if (const auto end = text.find('}', at); end != std::string::npos) {
                        pattern += ".*";
                        at = end + 1;
                        continue;
                    }
                }
                const char c = text[at++];
                if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
                pattern += c;
            }
            patterns_.emplace_back(pattern);
        }
    }
    bool contains(const std::string& text) const {
        if (plain_.contains(text)) return true;
        for (const auto& p : patterns_)
            if (std::regex_match(text, p)) return true;
        return false;
    }

private:
    std::set<std::string> plain_;
    std::vector<std::regex> patterns_;
};

bool has_letters(const std::string& text) {
    int letters = 0;
    for (unsigned char c : text) letters += std::isalpha(c) ? 1 : 0;
    return letters >= 3;
}

class TextsOnScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine();
        folder = new QTemporaryDir;
        ASSERT_TRUE(folder->isValid());
        const fs::path dir = folder->path().toStdString();
        std::ofstream(dir / "app.json") << R"({"check_updates": false})";
        app::texts().load("en", app::asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
        install_key_translator();
        messenger = new program::BinaryMessenger;
        state = new app::AppState(*messenger, offline_setup(dir));
        App::set_state(state);
        bool loaded = false;
        state->load([&] { loaded = true; });
        ASSERT_TRUE(wait_until([&] { return loaded; }));
    }
    static void TearDownTestSuite() {
        delete state;
        delete messenger;
        delete folder;
    }

    // The texts of every section's page, in the state's language.
    static std::map<std::string, std::multiset<std::string>> pages() {
        std::map<std::string, std::multiset<std::string>> out;
        for (const char* section : {"remote", "account", "settings", "help"}) {
            state->go(QString::fromLatin1(section));
            QmlWindow w(QStringLiteral("BelvantorApp { anchors.fill: parent }"), {900, 700});
            make_everything(w);
            out[section] = shown_texts(w);
        }
        return out;
    }

    static inline QTemporaryDir* folder = nullptr;
    static inline program::BinaryMessenger* messenger = nullptr;
    static inline app::AppState* state = nullptr;
};

TEST_F(TextsOnScreen, EveryCompleteLanguageShowsItsOwnTexts) {
    const app::TextTable english = table("en");
    const TextSet english_texts(english);
    // What a key looks like: a key that no table holds shows as itself.
    const std::regex key_shape(R"([a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+)");
    // What the pages show that is no text of this language: the brand,
    // this computer's name and folders, the servers' names, and the core
    // loader's failure, kept in the language of the moment it failed.
    const auto data = [&](const std::string& text) {
        return text == "Belvantor" || text == "desk" || text == "link.test" || text.starts_with("https://web.test") ||
               text.starts_with("/") || text.starts_with("libbelvantor_client.so");
    };
    state->setLanguage(QStringLiteral("en"));
    const auto in_english = pages();
    std::size_t english_count = 0;
    for (const auto& [section, texts] : in_english) {
        // Enough texts to mean the pages were made.
        EXPECT_GT(texts.size(), 8u) << section;
        english_count += texts.size();
    }
    for (const char* code : {"en", "ar", "de", "es", "fr", "it", "ja", "pt", "ru", "zh-Hans"}) {
        SCOPED_TRACE(code);
        const TextSet own_texts(table(code));
        state->setLanguage(QString::fromLatin1(code));
        const auto shown = code == std::string("en") ? in_english : pages();
        std::size_t count = 0;
        for (const auto& [section, texts] : shown) {
            count += texts.size();
            for (const auto& text : texts) {
                EXPECT_FALSE(!data(text) && (english.contains(text) || std::regex_match(text, key_shape)))
                    << section << " shows the key " << text;
                // English left behind: a text with words that the English
                // pages show as well and that is none of this language's.
                const bool english_text =
                    !data(text) && (english_texts.contains(text) ||
                                    (has_letters(text) && in_english.at(section).contains(text)));
                if (code != std::string("en") && english_text && !own_texts.contains(text))
                    ADD_FAILURE() << section << " shows English: " << text;
            }
        }
        // The same pages, as many texts.
        EXPECT_EQ(count, english_count);
    }
    state->setLanguage(QStringLiteral("en"));
}

}  // namespace
}  // namespace bv::screens::testing
