#include "sign_in_form_state.hpp"

#include <bv/app/server/server_api.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/app/text_rules.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QPointer>
#include <QRegularExpression>

namespace bv::screens {

namespace {

constexpr const char* mode_names[] = {"signIn", "create", "forgot", "reset", "code"};

std::optional<SignInFormState::Mode> mode_of(const QString& name) {
    for (int i = 0; i < 5; ++i)
        if (name == QLatin1String(mode_names[i])) return SignInFormState::Mode(i);
    return std::nullopt;
}

// A client of the current server for the calls that need no token.
std::shared_ptr<app::ServerApi> tokenless() {
    const app::AppState& state = App::state();
    auto api = app::ServerApi::make(state.api().address(), state.api().pin(), std::nullopt, state.endpoints());
    return api ? *api : nullptr;
}

}  // namespace

bool is_email(const QString& text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+\\.[^@\\s]+")));
    return pattern.match(text.trimmed()).hasMatch();
}

std::optional<std::int64_t> tries_left(const app::ApiError& error) {
    if (!error.body || !error.body->is_object()) return std::nullopt;
    auto it = error.body->find("tries_left");
    if (it == error.body->end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) return std::int64_t(it->get<double>());
    if (it->is_number_unsigned()) return std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    return it->get<std::int64_t>();
}

SignInFormState::SignInFormState(QObject* parent) : QObject(parent) {
    const app::AppState& state = App::state();
    link_ = state.api().is_link();
    server_ = QString::fromStdString(state.api().address());
    ticks_.setInterval(1000);
    connect(&ticks_, &QTimer::timeout, this, [this] {
        if (countdown_ > 0) --countdown_;
        if (countdown_ == 0) ticks_.stop();
        emit changed();
    });
}

QString SignInFormState::mode() const { return QLatin1String(mode_names[int(mode_)]); }

void SignInFormState::set_show_password(bool show) {
    if (show == show_password_) return;
    show_password_ = show;
    emit changed();
}

void SignInFormState::set_tick_ms(int ms) {
    ticks_.setInterval(ms);
    emit changed();
}

void SignInFormState::go(const QString& name) {
    if (auto m = mode_of(name)) to(*m);
}

void SignInFormState::to(Mode mode) {
    if (mode != Mode::code && mode != Mode::reset) stop_countdown();
    mode_ = mode;
    message_.clear();
    message_error_ = false;
    code_.clear();
    again_.clear();
    emit changed();
}

void SignInFormState::say(const QString& text, bool error) {
    message_ = text;
    message_error_ = error;
    emit changed();
}

void SignInFormState::set_busy(bool busy) {
    busy_ = busy;
    emit changed();
}

void SignInFormState::stop_countdown() {
    ticks_.stop();
    countdown_ = 0;
}

void SignInFormState::start_countdown() {
    ticks_.stop();
    countdown_ = 60;
    ticks_.start();
    emit changed();
}

void SignInFormState::code_step(app::TwoStep step, Mode requesting) {
    step_ = std::move(step);
    requesting_ = requesting;
    to(Mode::code);
    start_countdown();
}

void SignInFormState::failed(const app::ApiError& error) {
    busy_ = false;
    say(QString::fromStdString(error.display()));
}

void SignInFormState::back() {
    if (busy_) return;
    to(mode_ == Mode::code ? requesting_ : Mode::sign_in);
}

void SignInFormState::changeServer() { App::state().go(QStringLiteral("settings"), QStringLiteral("connection")); }

void SignInFormState::sign_request(bool create, bool resent) {
    const std::string user = user_.trimmed().toStdString(), password = password_.toStdString();
    set_busy(true);
    QPointer self(this);
    auto done = [self, create, resent](app::ApiResult<std::optional<app::TwoStep>> r) {
        if (!self) return;
        if (!r) return self->failed(r.error());
        self->busy_ = false;
        if (!*r) return self->set_busy(false);  // signed in: the page goes
        if (!resent) return self->code_step(**r, create ? Mode::create : Mode::sign_in);
        self->step_ = **r;
        self->code_.clear();
        self->say(Common::t("twostep.resent"), false);
        self->start_countdown();
    };
    if (create)
        App::state().sign_up(user, password, done);
    else
        App::state().sign_in(user, password, done);
}

void SignInFormState::submit() {
    if (busy_) return;
    const QString user = user_.trimmed();
    const auto rule = [this](std::optional<std::string> key) {
        if (key) say(Common::t(key->c_str()));
        return key.has_value();
    };
    switch (mode_) {
        case Mode::sign_in:
            if (user.isEmpty() || password_.isEmpty()) return say(Common::t("signin.fillIn"));
            return sign_request(false, false);
        case Mode::create:
            if (link_ ? rule(is_email(user) ? std::nullopt : std::optional<std::string>("signin.badEmail"))
                      : rule(app::user_name_rule(user)))
                return;
            if (rule(app::password_rule(password_))) return;
            if (again_ != password_) return say(Common::t("signin.differ"));
            return sign_request(true, false);
        case Mode::forgot:
            if (!is_email(user)) return say(Common::t("signin.badEmail"));
            return ask_reset_code();
        case Mode::reset: {
            if (code_.trimmed().size() != 6) return say(Common::t("twostep.sixDigits"));
            if (rule(app::password_rule(password_))) return;
            if (again_ != password_) return say(Common::t("signin.differ"));
            auto api = tokenless();
            if (!api || !reset_challenge_) return;
            set_busy(true);
            QPointer self(this);
            api->reset_password(*reset_challenge_, code_.trimmed().toStdString(), password_.toStdString(),
                                [self, api](app::ApiResult<void> r) {
                                    if (!self) return;
                                    if (!r) return self->failed(r.error());
                                    self->busy_ = false;
                                    self->password_.clear();
                                    self->to(Mode::sign_in);
                                    self->say(Common::t("forgot.changed"), false);
                                });
            return;
        }
        case Mode::code:
            if (code_.trimmed().size() != 6) return say(Common::t("twostep.sixDigits"));
            return verify();
    }
}

void SignInFormState::verify() {
    if (!step_) return;
    set_busy(true);
    QPointer self(this);
    App::state().verify(step_->challenge, code_.trimmed().toStdString(), [self](app::ApiResult<void> r) {
        if (!self) return;
        self->busy_ = false;
        if (r) return self->set_busy(false);
        const app::ApiError& e = r.error();
        if (e.status == 410 || QString::fromStdString(e.message).toLower().contains(QLatin1String("expired"))) {
            self->to(self->requesting_);
            return self->say(Common::t("twostep.expired"));
        }
        if (auto left = tries_left(e)) {
            self->code_.clear();
            if (*left > 0) return self->say(Common::t("twostep.wrongLeft", {{"n", QString::number(*left)}}));
            self->to(self->requesting_);
            return self->say(Common::t("twostep.noTries"));
        }
        self->say(QString::fromStdString(e.display()));
    });
}

void SignInFormState::resend() {
    if (busy_ || countdown_ > 0) return;
    if (mode_ == Mode::code) return sign_request(requesting_ == Mode::create, true);
    if (mode_ == Mode::reset) ask_reset_code();
}

void SignInFormState::ask_reset_code() {
    auto api = tokenless();
    if (!api) return;
    set_busy(true);
    QPointer self(this);
    api->forgot_password(user_.trimmed().toStdString(), [self, api](app::ApiResult<std::string> r) {
        if (!self) return;
        if (!r) return self->failed(r.error());
        self->busy_ = false;
        self->reset_challenge_ = *r;
        if (self->mode_ != Mode::reset) self->to(Mode::reset);
        self->say(Common::t("forgot.sent"), false);
        self->start_countdown();
    });
}

}  // namespace bv::screens
