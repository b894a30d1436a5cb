#include "remote_page_state.hpp"

#include "remote_page_rules.hpp"

#include <bv/app/core/show_id.hpp>
#include <bv/app/qr/login_code.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QPointer>
#include <QUrl>

namespace bv::screens {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString tr_key(std::string_view key, const app::TextParams& params = {}) { return q(app::texts().t(key, params)); }

}  // namespace

RemotePageState::RemotePageState(QObject* parent) : RemotePageState(App::state(), parent) {}

RemotePageState::RemotePageState(app::AppState& state, QObject* parent) : QObject(parent), state_(state) {
    QObject::connect(&state_, &app::AppState::changed, this, &RemotePageState::changed);
    QObject::connect(&state_.remote(), &app::core::Remote::changed, this, &RemotePageState::changed);
    QObject::connect(&state_.incoming(), &app::core::Incoming::changed, this, &RemotePageState::changed);
    partner_ = q(view().target);
}

const app::core::RemoteView& RemotePageState::view() const { return state_.remote().view(); }

void RemotePageState::set_partner(const QString& text) {
    if (text == partner_) return;
    partner_ = text;
    emit fieldsChanged();
}
void RemotePageState::set_password(const QString& text) {
    if (text == password_) return;
    password_ = text;
    emit fieldsChanged();
}
void RemotePageState::set_show_password(bool on) {
    if (on == show_password_) return;
    show_password_ = on;
    emit fieldsChanged();
}
void RemotePageState::set_show_host_password(bool on) {
    if (on == show_host_password_) return;
    show_host_password_ = on;
    emit fieldsChanged();
}

bool RemotePageState::connect(const QString& identity) {
    const auto target = remote::connect_target(partner_.toStdString());
    if (!target) {
        emit notify(tr_key("remote.enterId"));
        return false;
    }
    state_.remote().reset();
    // Recorded before the attempt, so a target that fails is offered again.
    state_.addRecent(q(*target), {});
    state_.remote().connect(*target, password_.toStdString(), state_.api(), state_.core_dir().string(),
                            identity.isEmpty() ? std::nullopt : std::optional(identity.toStdString()));
    return true;
}

void RemotePageState::pick(const QString& target) {
    partner_ = q(app::core::show_id(target.toStdString()));
    password_.clear();
    emit fieldsChanged();
    emit focusPassword();
}

void RemotePageState::removeRecent(const QString& target) { state_.removeRecent(target); }
void RemotePageState::end() { state_.remote().end(); }
void RemotePageState::setAllow(bool allow) {
    if (allow_enabled()) state_.incoming().setAllow(allow);
}
void RemotePageState::newPassword() {
    if (new_password_enabled()) state_.incoming().newPassword();
}
void RemotePageState::endIncoming() { state_.incoming().endSession(); }

QString RemotePageState::hostIdPlain() const {
    QString id = host_id_value();
    return id.remove(' ');
}

bool RemotePageState::takeConnectRequest() {
    const QVariant taken = state_.takeConnectRequest();
    const auto request = taken.isNull() ? std::nullopt : std::optional(taken.toString().toStdString());
    if (remote::pending_action(request, view().phase) != remote::Pending::connect) return false;
    partner_ = q(*request);
    password_.clear();
    emit fieldsChanged();
    return true;
}

QVariantMap RemotePageState::identityQuestion() const {
    if (!view().identity) return {};
    const std::string pinned = app::core::text_of(*view().identity, "pinned").value_or("");
    const std::string now = app::core::text_of(*view().identity, "now").value_or("");
    return {{"title", tr_key("identity.title")},
            {"text", tr_key("identity.text", {{"target", view().target},
                                             {"before", remote::short_identity(pinned)},
                                             {"now", remote::short_identity(now)}})},
            {"accept", tr_key("identity.accept")},
            {"now", q(now)}};
}

void RemotePageState::askIdentity() {
    const QVariantMap q = identityQuestion();
    if (q.isEmpty()) return;
    Common::instance().confirm(q["title"].toString(), q["text"].toString(), q["accept"].toString(),
                               [page = QPointer(this), now = q["now"].toString()](bool yes) {
                                   if (yes && page) page->connect(now);
                               });
}

void RemotePageState::scanFile(const QUrl& file) {
    auto bytes = app::read_picture_file(file.toLocalFile().toStdString());
    if (!bytes) return scanned(std::unexpected(bytes.error()));
    app::decode_picture(std::move(*bytes), [page = QPointer(this)](app::QrFound found) {
        // A page that went away meanwhile changes nothing and says nothing.
        if (page) page->scanned(found);
    });
}

void RemotePageState::scanned(const app::QrFound& found) {
    if (!found) return emit notify(tr_key("qr.failed", {{"why", found.error()}}));
    const auto code = *found ? app::parse_login_qr(**found) : std::nullopt;
    if (!code) return emit notify(tr_key("qr.none"));
    partner_ = q(app::core::show_id(code->id));
    password_ = code->password ? q(*code->password) : QString();
    emit fieldsChanged();
    emit focusPassword();
    emit notify(tr_key("qr.filled"));
}

bool RemotePageState::busy() const { return remote::busy(view().phase); }
QString RemotePageState::phase() const { return state_.remote().phase_name(); }
bool RemotePageState::signed_in() const { return state_.settings_state().signed_in(); }

QVariantList RemotePageState::chips() const {
    QVariantList out;
    for (const auto& c : remote::recent_chips(state_.settings_state().book(), state_.settings().recent))
        out.push_back(QVariantMap{{"book", c.book},
                                  {"target", q(c.target)},
                                  {"label", q(c.label)},
                                  {"tooltip", q(app::core::display_id(c.target))},
                                  {"removable", c.removable}});
    return out;
}

QString RemotePageState::session_head() const { return q(remote::session_head(view())); }
QString RemotePageState::open_line() const { return view().open ? q(remote::open_line(*view().open)) : QString(); }
bool RemotePageState::open_no_screen() const {
    return view().phase == app::core::Phase::open && !state_.remote().texture_id();
}
QString RemotePageState::message() const { return q(view().message.value_or("")); }
bool RemotePageState::identity_changed() const { return view().identity.has_value(); }
QStringList RemotePageState::status_lines() const { return state_.remote().status(); }
bool RemotePageState::screen_shown() const {
    return view().phase == app::core::Phase::open && state_.remote().texture_id().has_value();
}
qint64 RemotePageState::texture_id() const { return state_.remote().texture_id().value_or(-1); }
QString RemotePageState::shown_name() const { return q(remote::shown_name(view())); }
QString RemotePageState::picture_text() const { return q(remote::picture_text(view().video)); }
int RemotePageState::video_width() const { return remote::video_number(view().video, "width"); }
int RemotePageState::video_height() const { return remote::video_number(view().video, "height"); }
bool RemotePageState::control_ready() const { return view().control_ready == true; }
QString RemotePageState::control_text() const { return q(view().control_text.value_or("")); }
QObject* RemotePageState::remote_object() const { return &state_.remote(); }

QString RemotePageState::host_unavailable() const {
    using app::core::HostUnavailable;
    const auto& u = state_.incoming().unavailable();
    if (!u) return {};
    switch (*u) {
        case HostUnavailable::noCore:
            return tr_key("host.noCore");
        case HostUnavailable::oldCore:
            return tr_key("host.oldCore");
        case HostUnavailable::failed:
            return tr_key("host.failed", {{"why", state_.incoming().why().value_or("")}});
    }
    return {};
}

QString RemotePageState::host_id_value() const {
    const auto& id = state_.incoming().view().id;
    return id && !id->empty() ? q(*id) : QString();
}
QString RemotePageState::host_id() const {
    const QString id = host_id_value();
    return id.isEmpty() ? id : q(app::core::display_id(id.toStdString()));
}
QString RemotePageState::host_id_status() const {
    const auto& in = state_.incoming();
    if (in.view().text) return q(*in.view().text);
    return tr_key(in.starting() ? "host.gettingId" : "host.notRunning");
}
bool RemotePageState::host_id_spinner() const {
    return state_.incoming().starting() && !state_.incoming().view().text;
}
QString RemotePageState::host_password_text() const {
    return q(remote::password_text(state_.incoming().view().password, show_host_password_));
}
bool RemotePageState::host_password_known() const { return state_.incoming().view().password.has_value(); }
bool RemotePageState::new_password_enabled() const {
    return host_password_known() && !state_.settings().fixed_password;
}
QString RemotePageState::new_password_tip() const {
    return tr_key(state_.settings().fixed_password ? "host.fixedPassword" : "host.newPassword");
}
QString RemotePageState::login_qr() const {
    const auto& v = state_.incoming().view();
    if (host_id_value().isEmpty() || !v.password) return {};
    return q(app::login_qr(*v.id, *v.password));
}
bool RemotePageState::allow() const { return state_.incoming().allow(); }
bool RemotePageState::allow_enabled() const {
    const QString s = state_.incoming().state();
    return s == "starting" || s == "running";
}
QString RemotePageState::incoming_banner() const {
    const auto& session = state_.incoming().view().session;
    if (!session) return {};
    return tr_key("incoming.banner", {{"name", app::core::text_of(*session, "name").value_or("")},
                                      {"address", app::core::text_of(*session, "address").value_or("")}});
}
QString RemotePageState::host_ended() const {
    const auto& ended = state_.incoming().view().ended_text;
    if (state_.incoming().view().session || !ended) return {};
    return tr_key("host.ended", {{"why", *ended}});
}

}  // namespace bv::screens
