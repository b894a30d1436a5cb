#pragma once
// The application's one state object: the settings with their file, the
// current server's client and the signed-in account, hosting, the
// controller session, notices and the update check. Screens read its
// properties and rebuild on its signals.
//
// Thread safety: UI thread only. Everything that talks to a server, the
// disk or the core goes through asynchronous clients (the server and web
// clients, the settings file's writer, the protection key's thread,
// hosting's worker) and completes on this thread; callbacks given here are
// called there, never after this object is gone.

#include <bv/app/core/folders.hpp>
#include <bv/app/core/incoming.hpp>
#include <bv/app/core/remote.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/server/web_api.hpp>
#include <bv/app/state/protection_key.hpp>
#include <bv/app/state/settings_file.hpp>
#include <bv/app/state/settings_state.hpp>

#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv::app {

// Where the state object finds what it uses; defaults() gives the build's
// and the process's, tests their own.
struct AppSetup {
    std::filesystem::path settings_file;
    std::filesystem::path core_dir;
    std::filesystem::path host_dir;
    KeyPlaces key_places;
    ServerEndpoints endpoints;  // the link service and the server calls' limits
    std::string web_base{build::web_base};
    WebOptions web;
    AssetReader assets;
    core::Incoming::CoreSource core = &core::Core::instance;
    std::function<std::string()> host_name;  // the local host name

    static AppSetup defaults(AssetReader assets);
};

// One asynchronous operation started from QML: `finished` comes once, on
// a later turn of the event loop, with null or the error's {status,
// message}; the object goes away after it.
class Pending : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant result READ result NOTIFY finished)
public:
    using QObject::QObject;
    QVariant result() const { return result_; }
    void finish(const std::optional<ApiError>& error, QVariant result = {});
signals:
    void finished(QVariant error);

private:
    QVariant result_;
};

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString section READ section_name NOTIFY changed)  // "remote", "account", "settings", "help"
    Q_PROPERTY(QVariant sub READ sub_value NOTIFY changed)
    Q_PROPERTY(QString server READ server_address NOTIFY changed)
    Q_PROPERTY(QVariant pin READ pin_value NOTIFY changed)
    Q_PROPERTY(bool isLinkServer READ is_link_server NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signed_in NOTIFY changed)
    Q_PROPERTY(QObject* remote READ remote_object CONSTANT)
    Q_PROPERTY(QObject* incoming READ incoming_object CONSTANT)
    Q_PROPERTY(QVariantList notices READ notices_value NOTIFY noticesChanged)
    Q_PROPERTY(int unread READ unread NOTIFY noticesChanged)
    Q_PROPERTY(QVariantMap updates READ updates_value NOTIFY updatesChanged)  // checking, release, error, newer
    Q_PROPERTY(QVariant connectRequest READ connect_request_value NOTIFY changed)
    Q_PROPERTY(QVariant username READ username_value NOTIFY changed)
    Q_PROPERTY(bool admin READ admin NOTIFY changed)
    Q_PROPERTY(QString themeMode READ theme_mode_name NOTIFY changed)
    Q_PROPERTY(QVariant language READ language_value NOTIFY changed)
    Q_PROPERTY(bool checkUpdates READ check_updates NOTIFY changed)
    Q_PROPERTY(bool allowAtStart READ allow_at_start NOTIFY changed)
    Q_PROPERTY(QVariant fixedPassword READ fixed_password_value NOTIFY changed)
    Q_PROPERTY(QVariant computerName READ computer_name_value NOTIFY changed)
    Q_PROPERTY(bool notifySessions READ notify_sessions NOTIFY changed)
    Q_PROPERTY(bool notifyNews READ notify_news NOTIFY changed)
    Q_PROPERTY(bool notifyAccount READ notify_account NOTIFY changed)
    Q_PROPERTY(QVariantList recent READ recent_value NOTIFY changed)
    Q_PROPERTY(QVariantList localBook READ local_book_value NOTIFY changed)
    Q_PROPERTY(QVariantList book READ book_value NOTIFY changed)
    Q_PROPERTY(bool bookIsLocal READ book_is_local NOTIFY changed)
    Q_PROPERTY(QString shownName READ shown_name_value NOTIFY changed)
    Q_PROPERTY(QString appVersion READ app_version_value NOTIFY updatesChanged)
public:
    AppState(program::BinaryMessenger& messenger, AppSetup setup, QObject* parent = nullptr);
    ~AppState() override;

    // Reads "app.json" (off this thread, with the protection key), then the
    // texts of the language. Saves asked for before it ends are not
    // written: without the key they would drop the protected values.
    void load(std::function<void()> done = {});
    // Once, after the user interface runs: hosting with allowAtStart, the
    // update check, the notices and the address book, none waited for.
    void startup();
    void start_host(std::optional<bool> allow = std::nullopt);

    // A TwoStep when the server asks for a code, else signed in.
    void sign_in(const std::string& user, const std::string& password, Done<std::optional<TwoStep>> done);
    void sign_up(const std::string& user, const std::string& password, Done<std::optional<TwoStep>> done);
    void verify(const std::string& challenge, const std::string& code, Done<void> done);
    // The logout request only with `tell_server`; a failure of it is ignored.
    void sign_out(bool tell_server, Done<void> done = {});
    void use_server(std::string address, std::optional<std::string> pin, Done<void> done = {});
    void forget_server(Done<void> done = {});

    void check_for_update(std::function<void()> done = {});
    void refresh_notices(std::function<void()> done = {});
    void mark_notices_read(const std::vector<std::int64_t>& ids, std::function<void()> done = {});
    void set_notify(std::optional<bool> sessions, std::optional<bool> news, std::optional<bool> account,
                    std::function<void()> done = {});
    void set_language(std::optional<std::string> code);
    void load_book(Done<void> done = {});
    void book_add(std::string partner_id, std::string name, Done<void> done = {});
    void book_remove(std::string partner_id, Done<void> done = {});
    // The program's version (the entry point asks the program for it).
    void set_app_version(std::string version);

    SettingsState& settings_state() { return state_; }
    const Settings& settings() const { return state_.settings(); }
    const ServerApi& api() const { return *api_; }
    // Where the link service is and the calls' limits, for clients of pages
    // (a probe of a server before it is chosen).
    const ServerEndpoints& endpoints() const { return setup_.endpoints; }
    // The maker's web site (its profile page, notices' links).
    const std::string& web_base() const { return setup_.web_base; }
    core::Incoming& incoming() { return incoming_; }
    core::Remote& remote() { return remote_; }
    Notices& notices() { return notices_; }
    const Updates& updates() const { return updates_; }
    const std::string& app_version() const { return app_version_; }
    // The controller's core data folder.
    const std::filesystem::path& core_dir() const { return setup_.core_dir; }
    // The web API's client: only for a signed-in account of the link service.
    std::optional<WebApi> web() const;
    std::string shown_name() const;
    // Hosting runs or is starting.
    bool hosting() const;
    // The last save that failed, as the file error's text.
    const std::optional<std::string>& save_error() const { return save_error_; }

    // The QML side.
    Q_INVOKABLE void go(const QString& section, const QVariant& sub = {});
    Q_INVOKABLE void connectTo(const QString& partner_id);
    Q_INVOKABLE QVariant takeConnectRequest();
    Q_INVOKABLE void addRecent(const QString& target, const QString& name);
    Q_INVOKABLE void removeRecent(const QString& target);
    Q_INVOKABLE void setThemeMode(const QString& mode);
    Q_INVOKABLE void setLanguage(const QVariant& code);
    // Keys "checkUpdates", "allowAtStart", "fixedPassword", "computerName".
    Q_INVOKABLE void update(const QVariantMap& change);
    Q_INVOKABLE void startHost(const QVariant& allow = {});
    // Null or undefined leaves a switch as it is.
    Q_INVOKABLE QObject* setNotify(const QVariant& sessions, const QVariant& news, const QVariant& account);
    // result: null when signed in, else {challenge, sent_to}.
    Q_INVOKABLE QObject* signIn(const QString& user, const QString& password);
    Q_INVOKABLE QObject* signUp(const QString& user, const QString& password);
    Q_INVOKABLE QObject* verify(const QString& challenge, const QString& code);
    Q_INVOKABLE QObject* signOut(bool tell_server = true);
    Q_INVOKABLE QObject* useServer(const QString& address, const QVariant& pin);
    Q_INVOKABLE QObject* forgetServer();
    Q_INVOKABLE QObject* checkForUpdate();
    Q_INVOKABLE QObject* refreshNotices();
    Q_INVOKABLE QObject* markNoticesRead(const QVariantList& ids);
    Q_INVOKABLE QObject* loadBook();
    Q_INVOKABLE QObject* bookAdd(const QString& partner_id, const QString& name);
    Q_INVOKABLE QObject* bookRemove(const QString& partner_id);

signals:
    void changed();
    void noticesChanged();
    void updatesChanged();
    void saveFailed(QString error);

private:
    void save(const Settings& settings);
    // The next save's outcome goes to `done`.
    void after_save(Done<void> done);
    void answered(std::shared_ptr<ServerApi> asked, ApiResult<SignInAnswer> answer,
                  Done<std::optional<TwoStep>> done);
    void signed_in(std::shared_ptr<ServerApi> asked, const Session& session, Done<void> done);
    Pending* pending();

    QString section_name() const;
    QVariant sub_value() const;
    QString server_address() const { return QString::fromStdString(api_->address()); }
    QVariant pin_value() const;
    bool is_link_server() const { return api_->is_link(); }
    bool signed_in() const { return state_.signed_in(); }
    QObject* remote_object() { return &remote_; }
    QObject* incoming_object() { return &incoming_; }
    QVariantList notices_value() const;
    int unread() const { return int(notices_.unread()); }
    QVariantMap updates_value() const;
    QVariant connect_request_value() const;
    QVariant username_value() const;
    bool admin() const { return settings().admin; }
    QString theme_mode_name() const { return QString::fromUtf8(theme_name(settings().theme)); }
    QVariant language_value() const;
    bool check_updates() const { return settings().check_updates; }
    bool allow_at_start() const { return settings().allow_at_start; }
    QVariant fixed_password_value() const;
    QVariant computer_name_value() const;
    bool notify_sessions() const { return settings().notify_sessions; }
    bool notify_news() const { return settings().notify_news; }
    bool notify_account() const { return settings().notify_account; }
    QVariantList recent_value() const;
    QVariantList local_book_value() const;
    QVariantList book_value() const;
    bool book_is_local() const { return state_.book_is_local(); }
    QString shown_name_value() const { return QString::fromStdString(shown_name()); }
    QString app_version_value() const { return QString::fromStdString(app_version_); }

    AppSetup setup_;
    SettingsState state_;
    std::shared_ptr<ServerApi> api_;
    core::Incoming incoming_;
    core::Remote remote_;
    Notices notices_;
    Updates updates_;
    std::string app_version_{default_app_version};
    std::shared_ptr<SettingsFile> file_;  // none until loaded
    std::optional<ProtectionKey> key_;
    Done<void> after_save_;
    std::optional<std::string> save_error_;
    std::vector<std::function<void()>> update_waiters_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bv::app
