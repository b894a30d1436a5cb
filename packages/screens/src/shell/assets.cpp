#include <bv/screens/assets.hpp>

#include <QFile>

namespace bv::screens {

app::AssetReader resource_assets() {
    return [](const std::string& path) -> std::optional<std::string> {
        // Relative paths only: the reader never leaves the resources.
        if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) return std::nullopt;
        QFile f(QStringLiteral(":/") + QString::fromStdString(path));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        const QByteArray bytes = f.readAll();
        return std::string(bytes.constData(), std::size_t(bytes.size()));
    };
}

}  // namespace bv::screens
