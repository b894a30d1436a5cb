#pragma once
// The remote page's state: its two fields and two show flags, and every
// text and flag that the cards, the state block and the session view
// show, read from the application's state and its hosting and session
// objects on each of their changes. The page's QML only binds to it.
//
// Thread safety: UI thread only.

#include <bv/app/core/remote.hpp>
#include <bv/app/qr/picture.hpp>

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace bv::app {
class AppState;
}

namespace bv::screens {

class RemotePageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The fields and flags of the page, alive as long as the page.
    Q_PROPERTY(QString partner READ partner WRITE set_partner NOTIFY fieldsChanged)
    Q_PROPERTY(QString password READ password WRITE set_password NOTIFY fieldsChanged)
    Q_PROPERTY(bool showPassword READ show_password WRITE set_show_password NOTIFY fieldsChanged)
    Q_PROPERTY(bool showHostPassword READ show_host_password WRITE set_show_host_password NOTIFY fieldsChanged)

    // The control card and the session.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signed_in NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)  // {book, target, label, tooltip, removable}
    Q_PROPERTY(QString sessionHead READ session_head NOTIFY changed)
    Q_PROPERTY(QString openLine READ open_line NOTIFY changed)  // "" without an open event
    Q_PROPERTY(bool openNoScreen READ open_no_screen NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool identityChanged READ identity_changed NOTIFY changed)
    Q_PROPERTY(QStringList statusLines READ status_lines NOTIFY changed)
    Q_PROPERTY(bool screenShown READ screen_shown NOTIFY changed)
    Q_PROPERTY(qint64 textureId READ texture_id NOTIFY changed)
    Q_PROPERTY(QString shownName READ shown_name NOTIFY changed)
    Q_PROPERTY(QString pictureText READ picture_text NOTIFY changed)
    Q_PROPERTY(int videoWidth READ video_width NOTIFY changed)
    Q_PROPERTY(int videoHeight READ video_height NOTIFY changed)
    Q_PROPERTY(bool controlReady READ control_ready NOTIFY changed)
    Q_PROPERTY(QString controlText READ control_text NOTIFY changed)
    Q_PROPERTY(QObject* remote READ remote_object CONSTANT)

    // The card of this computer.
    Q_PROPERTY(QString hostUnavailable READ host_unavailable NOTIFY changed)  // "" while hosting is possible
    Q_PROPERTY(QString hostId READ host_id NOTIFY changed)                    // display form, "" without one
    Q_PROPERTY(QString hostIdStatus READ host_id_status NOTIFY changed)
    Q_PROPERTY(bool hostIdSpinner READ host_id_spinner NOTIFY changed)
    Q_PROPERTY(QString hostPasswordText READ host_password_text NOTIFY changed)
    Q_PROPERTY(bool hostPasswordKnown READ host_password_known NOTIFY changed)
    Q_PROPERTY(bool newPasswordEnabled READ new_password_enabled NOTIFY changed)
    Q_PROPERTY(QString newPasswordTip READ new_password_tip NOTIFY changed)
    Q_PROPERTY(QString loginQr READ login_qr NOTIFY changed)  // "" until id and password are known
    Q_PROPERTY(bool allow READ allow NOTIFY changed)
    Q_PROPERTY(bool allowEnabled READ allow_enabled NOTIFY changed)
    Q_PROPERTY(QString incomingBanner READ incoming_banner NOTIFY changed)  // "" without an open session
    Q_PROPERTY(QString hostEnded READ host_ended NOTIFY changed)
public:
    // Over the application's one state (App's), or the one given (tests).
    explicit RemotePageState(QObject* parent = nullptr);
    RemotePageState(app::AppState& state, QObject* parent);

    // The connect operation: false (and "remote.enterId" shown) when the
    // partner field is empty. `identity`: the accepted new identity.
    Q_INVOKABLE bool connect(const QString& identity = {});
    // A chip: the field takes its target, the password field is cleared;
    // the page then moves the focus to the password field.
    Q_INVOKABLE void pick(const QString& target);
    Q_INVOKABLE void removeRecent(const QString& target);
    Q_INVOKABLE void end();
    Q_INVOKABLE void setAllow(bool allow);
    Q_INVOKABLE void newPassword();
    Q_INVOKABLE void endIncoming();
    // The id without spaces, for the copy button.
    Q_INVOKABLE QString hostIdPlain() const;
    // The pending connect request, taken when the page is made: true when
    // the page should connect after its first frame.
    Q_INVOKABLE bool takeConnectRequest();
    // The identity dialog's texts: {title, text, accept, now}; empty without
    // an identity change.
    Q_INVOKABLE QVariantMap identityQuestion() const;
    // Asks whether to trust the changed identity; yes connects again with
    // the whole new identity, while the page is still there.
    Q_INVOKABLE void askIdentity();
    // A scanned picture file's bytes (read from the chosen file by path);
    // the outcome comes as `message` and, when filled, `scanFilled`.
    Q_INVOKABLE void scanFile(const QUrl& file);
    // The outcome of a scan, for tests and the file: the decoded text.
    void scanned(const app::QrFound& found);

    QString partner() const { return partner_; }
    void set_partner(const QString& text);
    QString password() const { return password_; }
    void set_password(const QString& text);
    bool show_password() const { return show_password_; }
    void set_show_password(bool on);
    bool show_host_password() const { return show_host_password_; }
    void set_show_host_password(bool on);

signals:
    void changed();
    void fieldsChanged();
    // A short message for the snack bar.
    void notify(const QString& text);
    // The password field should take the focus.
    void focusPassword();

private:
    const app::core::RemoteView& view() const;
    bool busy() const;
    QString phase() const;
    bool signed_in() const;
    QVariantList chips() const;
    QString session_head() const;
    QString open_line() const;
    bool open_no_screen() const;
    QString message() const;
    bool identity_changed() const;
    QStringList status_lines() const;
    bool screen_shown() const;
    qint64 texture_id() const;
    QString shown_name() const;
    QString picture_text() const;
    int video_width() const;
    int video_height() const;
    bool control_ready() const;
    QString control_text() const;
    QObject* remote_object() const;
    QString host_unavailable() const;
    QString host_id_value() const;
    QString host_id() const;
    QString host_id_status() const;
    bool host_id_spinner() const;
    QString host_password_text() const;
    bool host_password_known() const;
    bool new_password_enabled() const;
    QString new_password_tip() const;
    QString login_qr() const;
    bool allow() const;
    bool allow_enabled() const;
    QString incoming_banner() const;
    QString host_ended() const;

    app::AppState& state_;
    QString partner_, password_;
    bool show_password_ = false, show_host_password_ = false;
};

}  // namespace bv::screens
