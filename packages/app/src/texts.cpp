/*
 * Chooses the language and supplies the app's texts. A locale name is matched to a code in the
 * language list, the code names a JSON asset, and the asset becomes a table of keys and texts.
 * Texts looks in the chosen language first, then in English, and shows the key itself if neither
 * has it. Files are reached only through an AssetReader, so the source of the bytes can be
 * swapped.
 */
#include <bv/app/texts.hpp>

#include "json_text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bv::app {

namespace {

// English must stay first, as language_of returns the first row for an unknown code. The last
// field is true for the right-to-left languages Arabic, Hebrew and Persian. The array size must
// follow the number of rows: too small won't compile, too large leaves empty rows at the end.
constexpr std::array<Language, 53> language_list{{
    {"en", "English", "English", false},
    {"en-GB", "English, UK", "English (UK)", false},
    {"vi", "Vietnamese", "Tiếng Việt", false},
    {"fr", "French", "Français", false},
    {"fr-CA", "French, Canada", "Français (Canada)", false},
    {"de", "German", "Deutsch", false},
    {"es", "Spanish", "Español", false},
    {"es-MX", "Spanish, Mexico", "Español (México)", false},
    {"pt", "Portuguese", "Português", false},
    {"pt-BR", "Portuguese, Brazil", "Português (Brasil)", false},
    {"it", "Italian", "Italiano", false},
    {"nl", "Dutch", "Nederlands", false},
    {"sv", "Swedish", "Svenska", false},
    {"da", "Danish", "Dansk", false},
    {"no", "Norwegian", "Norsk", false},
    {"fi", "Finnish", "Suomi", false},
    {"pl", "Polish", "Polski", false},
    {"cs", "Czech", "Čeština", false},
    {"ru", "Russian", "Русский", false},
    {"uk", "Ukrainian", "Українська", false},
    {"tr", "Turkish", "Türkçe", false},
    {"el", "Greek", "Ελληνικά", false},
    {"ar", "Arabic", "العربية", true},
    {"he", "Hebrew", "עברית", true},
    {"hi", "Hindi", "हिन्दी", false},
    {"ja", "Japanese", "日本語", false},
    {"ko", "Korean", "한국어", false},
    {"zh-Hans", "Chinese, Simplified", "中文 (简体)", false},
    {"zh-Hant", "Chinese, Traditional", "中文 (繁體)", false},
    {"th", "Thai", "ไทย", false},
    {"id", "Indonesian", "Bahasa Indonesia", false},
    {"ms", "Malay", "Bahasa Melayu", false},
    {"tl", "Tagalog", "Tagalog", false},
    {"az", "Azerbaijani", "Azərbaycanca", false},
    {"bg", "Bulgarian", "Български", false},
    {"bn-BD", "Bengali, Bangladesh", "বাংলা (বাংলাদেশ)", false},
    {"bn-IN", "Bengali, India", "বাংলা (ভারত)", false},
    {"ca", "Catalan", "Català", false},
    {"et", "Estonian", "Eesti", false},
    {"fa", "Persian", "فارسی", true},
    {"hr", "Croatian", "Hrvatski", false},
    {"hu", "Hungarian", "Magyar", false},
    {"hy", "Armenian", "Հայերեն", false},
    {"is", "Icelandic", "Íslenska", false},
    {"lt", "Lithuanian", "Lietuvių", false},
    {"lv", "Latvian", "Latviešu", false},
    {"my", "Burmese", "မြန်မာဘာသာ", false},
    {"ro", "Romanian", "Română", false},
    {"rs", "Serbian, Cyrillic", "Српски", false},
    {"rs-latin", "Serbian, Latin", "Srpski", false},
    {"sk", "Slovak", "Slovenčina", false},
    {"sl", "Slovenian", "Slovenščina", false},
    {"ta", "Tamil", "தமிழ்", false},
}};

struct Alias {
    std::string_view prefix, code;
};
// Prefixes are compared with a locale already in lower case and joined by dashes, so they must be
// written that way. The codes must match the list above exactly.
constexpr Alias aliases[] = {
    {"nb", "no"},           {"nn", "no"},         {"zh-cn", "zh-Hans"}, {"zh-sg", "zh-Hans"}, {"zh-tw", "zh-Hant"},
    {"zh-hk", "zh-Hant"},   {"zh-mo", "zh-Hant"}, {"sr-latn", "rs-latin"}, {"sr-cyrl", "rs"}, {"sr", "rs"},
    {"bn", "bn-BD"},        {"fil", "tl"},        {"iw", "he"},          {"in", "id"},
};

// Changes only ASCII letters, so the result doesn't depend on the C locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

std::span<const Language> languages() { return language_list; }

// The match is exact, upper and lower case included. The reference points into the constant list
// and stays valid.
const Language& language_of(std::string_view code) {
    for (const auto& l : language_list)
        if (l.code == code) return l;
    return language_list.front();
}

// Normalizes the name, then tries ever shorter prefixes: "de_AT.UTF-8" becomes "de-at", which
// matches nothing, and then "de", which does. A name with no match, such as "C", gives "en".
std::string language_for_locale(std::string_view locale) {
    std::string name(locale);
    std::replace(name.begin(), name.end(), '_', '-');
    name = lower(name.substr(0, name.find('.')));
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto dash = name.find('-', start);
        parts.push_back(name.substr(start, dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // Longest prefix first, so that "pt-br" finds Brazilian Portuguese before "pt" can match. In
    // the same way the alias "zh-tw" leads to zh-Hant.
    for (std::size_t n = parts.size(); n >= 1; --n) {
        std::string prefix = parts[0];
        for (std::size_t i = 1; i < n; ++i) prefix += "-" + parts[i];
        for (const auto& a : aliases)
            if (a.prefix == prefix) return std::string(a.code);
        // Codes such as "zh-Hans" hold capitals, so they are lowered for the comparison, but the
        // code is returned as listed.
        for (const auto& l : language_list)
            if (lower(l.code) == prefix) return std::string(l.code);
    }
    return "en";
}

std::string system_language() {
    // The first of these that is set names the locale of messages.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable set to an empty string counts as not set, and the next one is tried.
        if (value && *value) return language_for_locale(value);
    }
    return "en";
}

// A single value that isn't text rejects the whole table, so a caller gets a complete table or
// none.
std::optional<TextTable> read_text_table(std::string_view bytes) {
    auto doc = detail::decode_json(bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    TextTable table;
    for (const auto& [key, value] : doc->items()) {
        if (!value.is_string()) return std::nullopt;
        table.insert_or_assign(key, value.get<std::string>());
    }
    return table;
}

// The reader owns its copy of the root and can outlive this call. It refuses an empty path, a
// leading '/' and ".." anywhere, even inside a name such as "a..b".
AssetReader asset_folder(std::filesystem::path root) {
    return [root = std::move(root)](const std::string& path) -> std::optional<std::string> {
        // Only plain relative paths below the folder.
        if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) return std::nullopt;
        std::ifstream in(root / path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        // An empty file sets the fail bit of the output stream, not of the file, so it still
        // yields an empty string rather than nullopt.
        bytes << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return std::move(bytes).str();
    };
}

std::string text_asset_path(std::string_view code) { return "assets/i18n/" + std::string(code) + ".json"; }

// The pointer leads into one of the tables, so it must not be kept across load(), which replaces
// them.
const std::string* Texts::find(std::string_view key) const {
    if (auto it = strings_.find(key); it != strings_.end()) return &it->second;
    if (auto it = english_.find(key); it != english_.end()) return &it->second;
    return nullptr;
}

bool Texts::has(std::string_view key) const { return find(key) != nullptr; }

// Fills in each "{name}" mark, at every place it occurs: with n = 3, "{n} of {n}" becomes "3 of
// 3". A mark without a parameter stays visible in the text.
std::string Texts::t(std::string_view key, const TextParams& params) const {
    const auto* found = find(key);
    std::string text = found ? *found : std::string(key);
    for (const auto& [name, value] : params) {
        const std::string mark = "{" + name + "}";
        // The search goes on after the inserted value; otherwise a value containing its own mark
        // would be replaced without end.
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// A missing or unreadable asset gives an empty table, and lookups then fall through to English.
void Texts::load(std::string_view code, const AssetReader& assets) {
    const auto read = [&](std::string_view c) {
        auto bytes = assets(text_asset_path(c));
        if (!bytes) return TextTable{};
        return read_text_table(*bytes).value_or(TextTable{});
    };
    // English is read once and kept as the fallback. If that read gave nothing, the next load
    // tries again.
    if (english_.empty()) english_ = read("en");
    // For English itself the first table stays empty, since find() reaches the same texts through
    // the fallback.
    strings_ = code == "en" ? TextTable{} : read(code);
    // An unlisted code is recorded as "en", through the fallback in language_of.
    code_ = std::string(language_of(code).code);
}

// One shared instance, built on the first call; its tables are empty until load() runs, and t()
// returns the keys until then.
Texts& texts() {
    static Texts tables;
    return tables;
}

}  // namespace bv::app
