#pragma once
// The form fields' rules on a password and a user name: none when the text
// is acceptable, else the text key of the first rule it breaks. Lengths count
// user-perceived characters (grapheme clusters), not code units.

#include <QString>

#include <optional>
#include <string>

namespace bv::app {

qsizetype grapheme_count(const QString& text);

// At least 8 characters, else "rule.password".
std::optional<std::string> password_rule(const QString& password);

// Trimmed: not empty ("rule.userEmpty"), at most 64 characters
// ("common.max64"), only letters, digits and "._@-" ("rule.userChars").
std::optional<std::string> user_name_rule(const QString& name);

}  // namespace bv::app
