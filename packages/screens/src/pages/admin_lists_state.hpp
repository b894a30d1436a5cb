#pragma once
// The administrator's lists of an organisation's server: every computer
// (with the accounts that manage it: link, unlink, rename, remove) and the
// user accounts (password, role, delete, add). Each change is one request;
// a success reloads the list.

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

// A computer's new name: not blank ("all.enterName"), at most 64
// characters as typed ("common.max64").
std::optional<std::string> computer_name_rule(const QString& text);
// "Administrator · 2 computers", and " · locked" while locked after `now`.
QString user_subtitle(const app::User& u, std::int64_t now);

class AllComputersState : public ListState {
    Q_OBJECT
    QML_ELEMENT
public:
    using ListState::ListState;
    bool loaded() const override { return computers_.has_value(); }
    // {id, name, title, subtitle, online, accounts: [{id, username}], candidates: [{id, username}]}
    QVariantList rows() const override;

    Q_INVOKABLE void load();
    Q_INVOKABLE void link(qint64 id, qint64 user, const QString& name, const QString& user_name);
    Q_INVOKABLE void unlink(qint64 id, qint64 user, const QString& name, const QString& user_name);
    Q_INVOKABLE void rename(qint64 id, const QString& name);
    Q_INVOKABLE void remove(qint64 id, const QString& name);

private:
    template <typename Call>
    void then(Call call, QString done_text);

    std::optional<std::vector<app::Computer>> computers_;
    std::vector<app::User> users_;
};

class UsersState : public ListState {
    Q_OBJECT
    QML_ELEMENT
public:
    using ListState::ListState;
    bool loaded() const override { return users_.has_value(); }
    // {id, username, title, subtitle, admin, own}
    QVariantList rows() const override;

    Q_INVOKABLE void load();
    Q_INVOKABLE void setPassword(qint64 id, const QString& name, bool own);
    Q_INVOKABLE void toggleAdmin(qint64 id, const QString& name, bool admin);
    Q_INVOKABLE void remove(qint64 id, const QString& name);
    // The add dialog's rules (null when the field passes) and its submit:
    // false when a rule refused.
    Q_INVOKABLE QVariant nameRule(const QString& text) const;
    Q_INVOKABLE QVariant passwordRule(const QString& text) const;
    Q_INVOKABLE bool add(const QString& name, const QString& password, bool admin);

private:
    template <typename Call>
    void then(Call call, QString done_text);

    std::optional<std::vector<app::User>> users_;
};

}  // namespace bv::screens
