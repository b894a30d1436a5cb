#include <bv/screens/shell.hpp>

#include <bv/app/core/events.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>
#include <bv/screens/status_line.hpp>

#include <QRegularExpression>
#include <QTimer>

namespace bv::screens {

namespace {

HostingLine line_of(const app::core::Incoming& in) {
    const auto& v = in.view();
    HostingLine l;
    l.unavailable = in.unavailable().has_value();
    l.link_state = v.link_state.value_or("");
    l.allow = in.allow();
    l.starting = v.starting;
    l.server = v.server;
    l.rtt_ms = v.rtt_ms;
    l.error = v.text;
    return l;
}

QString text_member(const std::optional<app::Json>& object, const char* key) {
    if (!object || !object->is_object()) return {};
    auto it = object->find(key);
    if (it == object->end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

std::optional<std::uint32_t> pending_of(const app::core::Incoming& in) {
    const auto& prompt = in.view().prompt;
    return prompt ? app::core::prompt_id(*prompt) : std::nullopt;
}

}  // namespace

ShellModel::ShellModel(QObject* parent) : ShellModel(App::state(), parent) {}

ShellModel::ShellModel(app::AppState& state, QObject* parent) : ShellModel(state.incoming(), parent) {
    state_ = &state;
    connect(&state, &app::AppState::changed, this, &ShellModel::state_changed);
    state_changed();
}

void ShellModel::state_changed() {
    if (!state_) return;
    const QVariant user = state_->property("username");
    const QVariant sub = state_->property("sub");
    // The three parts apart by a character none of them holds.
    const QString key = state_->property("section").toString() + QChar(0x1F) +
                        (user.isNull() ? QString() : user.toString()) + QChar(0x1F) +
                        (sub.isNull() ? QString() : sub.toString());
    if (key == page_key_) return;
    page_key_ = key;
    emit pageChanged();
}

QString ShellModel::page() const {
    const QString section = state_ ? state_->property("section").toString() : QString();
    if (section == QLatin1String("account")) return QStringLiteral("AccountPage");
    if (section == QLatin1String("settings")) return QStringLiteral("SettingsPage");
    if (section == QLatin1String("help")) return QStringLiteral("HelpPage");
    return QStringLiteral("RemotePage");
}

ShellModel::ShellModel(app::core::Incoming& incoming, QObject* parent) : QObject(parent), incoming_(&incoming) {
    connect(&incoming, &app::core::Incoming::changed, this, &ShellModel::incoming_changed);
    incoming_changed();
}

QColor ShellModel::status_colour() const {
    return incoming_ ? QColor::fromRgba(status_of(line_of(*incoming_)).colour) : QColor();
}
QString ShellModel::status_key() const {
    return incoming_ ? QString::fromLatin1(status_of(line_of(*incoming_)).key) : QString();
}
QString ShellModel::status_tooltip() const {
    return incoming_ ? QString::fromStdString(bv::screens::status_tooltip(line_of(*incoming_))) : QString();
}
bool ShellModel::banner_shown() const { return incoming_ && incoming_->view().session.has_value(); }
QString ShellModel::banner_name() const {
    if (!incoming_) return {};
    const QString name = text_member(incoming_->view().session, "name");
    return name.isEmpty() ? banner_address() : name;
}
QString ShellModel::banner_address() const {
    return incoming_ ? text_member(incoming_->view().session, "address") : QString();
}

void ShellModel::incoming_changed() {
    if (!incoming_) return;
    const auto pending = pending_of(*incoming_);
    if (!pending && pending_ && open_.erase(*pending_)) {
        // Withdrawn or taken by an opened session: its dialog closes
        // unanswered, also one whose opening is still to come. Dialogs of
        // prompts it had replaced stay, and answer nothing.
        tracker_.closed(*pending_, std::nullopt);
        emit closePrompt(int(*pending_));
    }
    pending_ = pending;
    if (auto open = tracker_.changed(pending)) {
        const QVariantMap prompt = incoming_->property("prompt").toMap();
        open_.insert(*open);
        QTimer::singleShot(0, this, [this, id = *open, prompt] {
            if (open_.contains(id)) emit openPrompt(int(id), prompt);
        });
    }
    emit changed();
}

void ShellModel::dialogClosed(int id, bool accepted) {
    if (id < 0 || !incoming_) return;
    const auto dialog = std::uint32_t(id);
    if (!open_.erase(dialog)) return;  // closed twice: by the prompt's end and then by QML
    if (tracker_.closed(dialog, pending_of(*incoming_))) incoming_->answer(accepted);
}

}  // namespace bv::screens

namespace bv::screens {

QString ShellModel::fingerprintText(const QString& fingerprint) {
    QString digits = fingerprint;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    return Common::grouped(digits);
}

}  // namespace bv::screens
