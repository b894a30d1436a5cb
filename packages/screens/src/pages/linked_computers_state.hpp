#pragma once
// The computers linked to the signed-in account ("/api/machines"): loaded
// after the first frame and from the refresh button; copy the id or the
// command line of the command-line tool, connect.

#include <bv/app/server/records.hpp>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <vector>

namespace bv::screens {

// "quellport {id} --server {address as stored} --video --control".
QString tool_command(std::int64_t id, const std::string& server);
// "{id shown} · {os}", and " · " with the last-seen text when offline.
QString computer_subtitle(const app::Computer& c);

class LinkedComputersState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // {id, title, subtitle, online}
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    using QObject::QObject;

    bool loading() const { return loading_; }
    bool loaded() const { return list_.has_value(); }
    QVariantList rows() const;

    Q_INVOKABLE void load();
    Q_INVOKABLE void copyId(qint64 id);
    Q_INVOKABLE void copyCommand(qint64 id);
    Q_INVOKABLE void connectTo(qint64 id);

signals:
    void changed();

private:
    bool loading_ = false;
    std::optional<std::vector<app::Computer>> list_;
};

}  // namespace bv::screens
