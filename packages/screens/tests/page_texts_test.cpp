// In every complete language, what the pages show is that language's text:
// no key name (a key without any text shows as itself) and no English left
// behind (a text written into a screen instead of asked for by its key).
// The texts are read from the item tree of the real root, with every lazy
// part of each page made, signed out and signed in as an organisation's
// administrator (the test registration server on loopback).

#include "pages_harness.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>


namespace bv::screens::testing {
namespace {

ProcessSetup setup;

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

// Makes every tab's body (each waits until it is next to the shown one),
// until none is left.
void make_everything(QQuickWindow& w) {
    for (int round = 0; round < 10; ++round) {
        bool made = false;
        walk(w.contentItem(), [&](QQuickItem* item) {
            if (QString::fromLatin1(item->metaObject()->className()).startsWith("QQuickLoader") &&
                item->property("wanted").isValid() && !item->property("active").toBool()) {
                item->setProperty("active", true);
                made = true;
            }
        });
        settle_for(50);
        if (!made) return;
    }
}

std::multiset<std::string> shown_texts(QQuickWindow& w) {
    std::multiset<std::string> out;
    walk(w.contentItem(), [&](QQuickItem* item) {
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

std::vector<std::string> parts(const std::string& text) {
    static const std::string joint = "\u00b7";
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(" " + joint + " ", from)) != std::string::npos; from = at + joint.size() + 2)
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

bool has_letters(const std::string& text) {
    int letters = 0;
    for (unsigned char c : text) letters += std::isalpha(c) ? 1 : 0;
    return letters >= 3;
}

class TextsOnScreen : public PageTest {
protected:
    // The texts of every page, in the state's language, once the lists that
    // come from the server have come (two reads alike).
    std::map<std::string, std::multiset<std::string>> pages() {
        struct Page {
            const char* name;
            const char* section;
            const char* sub;
            const char* press;  // a button that shows the rest of the page
        };
        std::map<std::string, std::multiset<std::string>> out;
        const bool admin = state->property("signedIn").toBool();
        show(QStringLiteral("BelvantorApp { anchors.fill: parent }"), 900, 700);
        for (const Page p : {Page{"remote", "remote", nullptr, nullptr}, Page{"account", "account", nullptr, nullptr},
                             Page{"settings", "settings", nullptr, nullptr}, Page{"help", "help", nullptr, nullptr},
                             Page{"users", "settings", "organization", nullptr},
                             Page{"computers", "settings", "organization", "orgComputers"}}) {
            if (!admin && p.sub) continue;
            state->go(QString::fromLatin1(p.section), p.sub ? QVariant(QString::fromLatin1(p.sub)) : QVariant());
            settle_for(100);
            // Its tab may lie outside the window: pressed without the pointer.
            if (p.press) {
                EXPECT_TRUE(QMetaObject::invokeMethod(item(p.press), "clicked")) << p.press;
            }
            std::multiset<std::string> before;
            for (int read = 0; read < 50; ++read) {
                make_everything(*window);
                auto now = shown_texts(*window);
                if (read > 0 && now == before) break;
                before = std::move(now);
                settle_for(120);
            }
            out[p.name] = std::move(before);
        }
        return out;
    }
    void check_every_language(const std::vector<std::string>& names) {
        const app::TextTable english = table("en");
        const TextSet english_texts(english);
        // What a key looks like: a key that no table holds shows as itself.
        const std::regex key_shape(R"([a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+)");
        // What the pages show that is no text of a language: the brand,
        // names and addresses of computers, people and servers, folders,
        // and the core loader's failure, kept in the language of the moment
        // it failed.
        const auto data = [&](const std::string& text) {
            for (const auto& n : names)
                if (text == n) return true;
            return text == "Belvantor" || text.starts_with("https://") || text.starts_with("/") ||
                   text.starts_with("libbelvantor_client.so");
        };
        state->setLanguage(QStringLiteral("en"));
        const auto in_english = pages();
        std::map<std::string, std::set<std::string>> english_parts;
        for (const auto& [page, texts] : in_english) {
            EXPECT_GT(texts.size(), 5u) << page;
            for (const auto& text : texts)
                for (auto& part : parts(text)) english_parts[page].insert(std::move(part));
        }
        for (const char* code : {"en", "ar", "de", "es", "fr", "it", "ja", "pt", "ru", "zh-Hans"}) {
            SCOPED_TRACE(code);
            const TextSet own_texts(table(code));
            state->setLanguage(QString::fromLatin1(code));
            const auto shown = code == std::string("en") ? in_english : pages();
            for (const auto& [page, texts] : shown) {
                // The same items, in another language.
                EXPECT_EQ(texts.size(), in_english.at(page).size()) << page;
                std::vector<std::string> each;  // texts joined for one line, each
                for (const auto& text : texts)
                    for (auto& part : parts(text)) each.push_back(std::move(part));
                for (const auto& text : each) {
                    if (data(text)) continue;
                    EXPECT_FALSE(english.contains(text) || std::regex_match(text, key_shape))
                        << page << " shows the key " << text;
                    const bool english_text = english_texts.contains(text) ||
                                              (has_letters(text) && english_parts[page].contains(text));
                    if (code != std::string("en") && english_text && !own_texts.contains(text))
                        ADD_FAILURE() << page << " shows English: " << text;
                }
            }
        }
        state->setLanguage(QStringLiteral("en"));
    }
};

TEST_F(TextsOnScreen, EveryCompleteLanguageShowsItsOwnTexts) {
    TestServer org({"--user", "ann:secret-pw:admin", "--user", "bob:bob-secret-pw", "--computer", "12345678:Desk"});
    open_state(nullptr, org_json(org));
    const std::vector<std::string> names = {"desk", "Desk", "ann", "bob", "localhost", org.address()};
    check_every_language(names);
    ASSERT_TRUE(sign_in("ann", "secret-pw"));
    check_every_language(names);
}

}  // namespace
}  // namespace bv::screens::testing
