#pragma once
// Fields of the state objects as the QML side reads them: null for none.

#include <bv/app/core/incoming.hpp>

#include <QString>
#include <QVariant>

namespace bv::app::core::detail {

inline QVariant text_variant(const std::optional<std::string>& s) {
    return s ? QVariant(QString::fromStdString(*s)) : QVariant();
}
inline QVariant object_variant(const std::optional<Json>& j) { return j ? to_variant(*j) : QVariant(); }

}  // namespace bv::app::core::detail
