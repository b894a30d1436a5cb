#pragma once
// Texts by language: the built-in language list, the tables read from the
// assets ("assets/i18n/<code>.json") and the lookup with its fallbacks
// (the current language, then English, then the key itself).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::app {

struct Language {
    std::string_view code;
    std::string_view english_name;
    std::string_view native_name;
    bool rtl = false;  // written right to left
};

// The 53 languages, in the order the language panel shows them.
std::span<const Language> languages();
// The entry whose code equals `code` exactly, else English.
const Language& language_of(std::string_view code);
// "pt_BR" -> "pt-BR", "en_US.UTF-8" -> "en", "nb_NO" -> "no"; "en" when nothing fits.
std::string language_for_locale(std::string_view locale);
// The language of the system's locale (LC_ALL, LC_MESSAGES, LANG); "en" when there is none.
std::string system_language();

using TextTable = std::map<std::string, std::string, std::less<>>;
// One table file: a UTF-8 JSON object of key: text members; none on any misfit.
std::optional<TextTable> read_text_table(std::string_view bytes);

// The application's assets by relative path ("assets/i18n/en.json"); none when missing.
using AssetReader = std::function<std::optional<std::string>(const std::string& path)>;
// Assets under a folder on disk (the folder that holds "assets").
AssetReader asset_folder(std::filesystem::path root);
// The asset path of a language's table.
std::string text_asset_path(std::string_view code);

using TextParams = std::vector<std::pair<std::string, std::string>>;

class Texts {
public:
    // The text of `key` with every "{name}" of each parameter replaced, in order.
    std::string t(std::string_view key, const TextParams& params = {}) const;
    // Whether the current or the English table holds `key`.
    bool has(std::string_view key) const;
    // Reads the English table while it is empty, then the table of `code`
    // (none for English); a missing or malformed table counts as empty.
    void load(std::string_view code, const AssetReader& assets);

    const Language& language() const { return language_of(code_); }
    bool rtl() const { return language().rtl; }
    const std::string& code() const { return code_; }

private:
    const std::string* find(std::string_view key) const;
    TextTable strings_, english_;
    std::string code_ = "en";
};

// The application's tables, used on the user-interface thread only.
Texts& texts();

}  // namespace bv::app
