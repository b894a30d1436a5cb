#pragma once
// The settings and help pages' logic over the application state, as the QML
// types `SettingsModel` and `HelpModel`. The pages only draw them.

#include <bv/app/state/app_state.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

class SettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList tabs READ tabs NOTIFY changed)
    // The tab a new page opens on: the sub-page's, else the first.
    Q_PROPERTY(int firstTab READ first_tab CONSTANT)
    Q_PROPERTY(bool fixed READ fixed NOTIFY changed)
    Q_PROPERTY(QString notifyNote READ notify_note NOTIFY changed)
    Q_PROPERTY(QString settingsFolder READ settings_folder NOTIFY foldersChanged)
    Q_PROPERTY(QString coreFolder READ core_folder NOTIFY foldersChanged)
    Q_PROPERTY(QString logFolder READ log_folder NOTIFY foldersChanged)
    Q_PROPERTY(QString appVersion READ app_version NOTIFY changed)
    Q_PROPERTY(QString coreVersion READ core_version CONSTANT)
public:
    explicit SettingsModel(QObject* parent = nullptr);
    SettingsModel(app::AppState& state, QObject* parent);

    QStringList tabs() const;
    int first_tab() const { return first_tab_; }
    bool fixed() const;
    QString notify_note() const;
    QString settings_folder() const { return folders_[0]; }
    QString core_folder() const { return folders_[1]; }
    QString log_folder() const { return folders_[2]; }
    QString app_version() const;
    QString core_version() const;

    // The rename dialog; hosting restarts under the new name when it runs.
    Q_INVOKABLE void rename();
    // The fixed-password dialog; a running host takes the password at once.
    Q_INVOKABLE void chooseFixed();
    // Back to a temporary password, for a running host too.
    Q_INVOKABLE void chooseTemporary();
    // Makes the folder and opens it; copies its path when no opener starts.
    Q_INVOKABLE void openFolder(const QString& path);

signals:
    void changed();
    void foldersChanged();

private:
    QPointer<app::AppState> state_;
    int first_tab_ = 0;
    QString folders_[3];
};

class HelpModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int firstTab READ first_tab CONSTANT)
    Q_PROPERTY(QString thisVersion READ this_version NOTIFY changed)
    // The about tab's line: "about.version", or "update.devBuild" in its place.
    Q_PROPERTY(QString aboutVersion READ about_version NOTIFY changed)
    Q_PROPERTY(QString stateText READ state_text NOTIFY changed)
    Q_PROPERTY(bool stateHighlighted READ state_highlighted NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString published READ published NOTIFY changed)  // empty: no line
    Q_PROPERTY(QString notes READ notes NOTIFY changed)
    Q_PROPERTY(bool checkEnabled READ check_enabled NOTIFY changed)
    Q_PROPERTY(QString downloadText READ download_text NOTIFY changed)  // empty: no button
    Q_PROPERTY(bool reinstall READ reinstall NOTIFY changed)
    Q_PROPERTY(bool noDownload READ no_download NOTIFY changed)
    Q_PROPERTY(QString website READ website CONSTANT)
    Q_PROPERTY(QString privacyPage READ privacy_page CONSTANT)
public:
    explicit HelpModel(QObject* parent = nullptr);
    HelpModel(app::AppState& state, QObject* parent);

    int first_tab() const { return first_tab_; }
    QString this_version() const;
    QString about_version() const;
    QString state_text() const;
    bool state_highlighted() const;
    QString error() const;
    QString published() const;
    QString notes() const;
    bool check_enabled() const;
    QString download_text() const;
    bool reinstall() const;
    bool no_download() const;
    QString website() const;
    QString privacy_page() const { return website() + QStringLiteral("/privacy"); }

    // The release's download, for the download and reinstall buttons.
    Q_INVOKABLE void download();
    // Opens an address; copies it, naming it "common.link", when no opener starts.
    Q_INVOKABLE void openLink(const QString& address);

signals:
    void changed();

private:
    QPointer<app::AppState> state_;
    int first_tab_ = 0;
};

}  // namespace bv::screens
