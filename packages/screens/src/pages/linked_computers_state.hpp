#pragma once
// The computers linked to the signed-in account ("/api/machines"): loaded
// after the first frame and from the refresh button; copy the id or the
// command line of the command-line tool, connect.

#include "list_state.hpp"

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

class LinkedComputersState : public ListState {
    Q_OBJECT
    QML_ELEMENT
public:
    using ListState::ListState;

    bool loaded() const override { return list_.has_value(); }
    // {id, title, subtitle, online}
    QVariantList rows() const override;

    Q_INVOKABLE void load();
    Q_INVOKABLE void copyId(qint64 id);
    Q_INVOKABLE void copyCommand(qint64 id);
    Q_INVOKABLE void connectTo(qint64 id);

private:
    std::optional<std::vector<app::Computer>> list_;
};

}  // namespace bv::screens
