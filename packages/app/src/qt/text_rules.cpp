#include "bv/app/text_rules.hpp"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace bv::app {

qsizetype grapheme_count(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    while (finder.toNextBoundary() > 0) ++n;
    return n;
}

std::optional<std::string> password_rule(const QString& password) {
    if (grapheme_count(password) < 8) return "rule.password";
    return std::nullopt;
}

std::optional<std::string> user_name_rule(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return "rule.userEmpty";
    if (grapheme_count(trimmed) > 64) return "common.max64";
    static const QRegularExpression allowed(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\p{L}\\p{N}._@-]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    if (!allowed.match(trimmed).hasMatch()) return "rule.userChars";
    return std::nullopt;
}

}  // namespace bv::app
