#pragma once
// The sign-in card of the account page: sign in, create an account, ask
// for a password reset and set the new password with the mailed code, and
// finish a sign-in or sign-up that the server answered with a code. Which
// of these it shows is its mode. The link service's variant has e-mail
// accounts that can be made and reset; an organisation server's has user
// names that its administrator adds.

#include <bv/app/server/records.hpp>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

namespace bv::screens {

// One "@", a point after it, no white space (the trimmed text).
bool is_email(const QString& text);
// The tries left of a wrong code: the error body's "tries_left" when it
// is a number.
std::optional<std::int64_t> tries_left(const app::ApiError& error);

class SignInFormState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString mode READ mode NOTIFY changed)  // signIn, create, forgot, reset, code
    Q_PROPERTY(bool onLink READ on_link CONSTANT)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool showPassword READ show_password WRITE set_show_password NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool messageError READ message_error NOTIFY changed)
    Q_PROPERTY(QString sentTo READ sent_to NOTIFY changed)
    Q_PROPERTY(int countdown READ countdown NOTIFY changed)
    // The four fields; the page writes what is typed, the form empties them.
    Q_PROPERTY(QString user MEMBER user_ NOTIFY changed)
    Q_PROPERTY(QString password MEMBER password_ NOTIFY changed)
    Q_PROPERTY(QString again MEMBER again_ NOTIFY changed)
    Q_PROPERTY(QString code MEMBER code_ NOTIFY changed)
    // One countdown tick (1 s; tests shorten it).
    Q_PROPERTY(int tickMs READ tick_ms WRITE set_tick_ms NOTIFY changed)
public:
    enum class Mode { sign_in, create, forgot, reset, code };

    explicit SignInFormState(QObject* parent = nullptr);

    QString mode() const;
    bool on_link() const { return link_; }
    QString server() const { return server_; }
    bool busy() const { return busy_; }
    bool show_password() const { return show_password_; }
    void set_show_password(bool show);
    QString message() const { return message_; }
    bool message_error() const { return message_error_; }
    QString sent_to() const { return step_ ? QString::fromStdString(step_->sent_to) : QString(); }
    int countdown() const { return countdown_; }
    int tick_ms() const { return ticks_.interval(); }
    void set_tick_ms(int ms);

    Q_INVOKABLE void go(const QString& mode);
    Q_INVOKABLE void submit();
    Q_INVOKABLE void resend();
    Q_INVOKABLE void back();
    Q_INVOKABLE void changeServer();

signals:
    void changed();

private:
    void to(Mode mode);
    void say(const QString& text, bool error = true);
    void set_busy(bool busy);
    void code_step(app::TwoStep step, Mode requesting);
    void start_countdown();
    void stop_countdown();
    // The error's message when it is one, and the busy flag cleared.
    void failed(const app::ApiError& error);
    void verify();
    void sign_request(bool create, bool resent);
    // The forgotten-password request: the reset challenge, then mode reset.
    void ask_reset_code();

    Mode mode_ = Mode::sign_in;
    Mode requesting_ = Mode::sign_in;
    bool link_ = false;
    QString server_;
    bool busy_ = false;
    bool show_password_ = false;
    QString message_;
    bool message_error_ = false;
    std::optional<app::TwoStep> step_;
    std::optional<std::string> reset_challenge_;
    int countdown_ = 0;
    QTimer ticks_;
    QString user_, password_, again_, code_;
};

}  // namespace bv::screens
