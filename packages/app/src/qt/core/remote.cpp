#include <bv/app/core/day_log.hpp>
#include <bv/app/core/incoming.hpp>
#include <bv/app/core/remote.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/texts.hpp>

#include "variants.hpp"

#include <QSysInfo>
#include <QtDebug>

namespace bv::app::core {

using program::MethodChannel;
using program::Reply;
using program::ReplyError;
using program::Value;

SessionPoller::SessionPoller(std::unique_ptr<CoreSession> session, QObject* parent)
    : QObject(parent), session_(std::move(session)) {
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start();
}

SessionPoller::~SessionPoller() { session_->close(); }

int SessionPoller::subscribe(Listener listener) {
    listeners_.emplace(next_, std::move(listener));
    return next_++;
}

void SessionPoller::unsubscribe(int subscription) { listeners_.erase(subscription); }

void SessionPoller::poll() {
    auto round = session_->poll();
    for (const auto& event : round.events) {
        // A listener may unsubscribe another, or itself, on the way.
        auto listeners = listeners_;
        for (auto& [id, listener] : listeners)
            if (listeners_.contains(id)) listener(event);
    }
    if (round.error) qWarning("%s", round.error->display().c_str());
    if (round.terminal) {
        timer_.stop();
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void SessionPoller::close() {
    if (session_->closed()) return;
    timer_.stop();
    session_->close();
    listeners_.clear();
    deleteLater();
}

Remote::Remote(program::BinaryMessenger& messenger, QObject* parent, CoreSource core)
    : QObject(parent), messenger_(messenger), core_source_(std::move(core)) {}

Remote::~Remote() { hide(); }

void Remote::connect(const std::string& target, const std::string& password, const ServerApi& server,
                     const std::string& data_folder, const std::optional<std::string>& accept_identity) {
    if (view_.phase == Phase::connecting || view_.phase == Phase::open) return;
    if (!core_) core_ = core_source_();
    const std::optional<std::string> message = view_.message;
    clear();
    view_.message = message;
    view_.target = target;
    if (!core_) {
        view_.phase = Phase::done;
        view_.message = Core::missing_text();
        emit changed();
        return;
    }
    view_.phase = Phase::connecting;
    view_.message.reset();
    emit changed();
    Json request = Json::object();
    request["target"] = target;
    request["server"] = server.address();
    request["server_pin"] = server.pin() ? Json(*server.pin()) : Json(nullptr);
    request["password"] = password;
    request["token"] = server.token() ? Json(*server.token()) : Json(nullptr);
    request["dir"] = data_folder;
    request["name"] = QSysInfo::machineHostName().toStdString();
    request["accept_identity"] = accept_identity ? Json(*accept_identity) : Json(nullptr);
    auto started = core_->start_session(request);
    if (!started) {
        view_.phase = Phase::done;
        view_.message = texts().t("remote.couldNotStart", {{"why", started.error().display()}});
        emit changed();
        return;
    }
    ++attempt_;
    poller_ = new SessionPoller(std::make_unique<CoreSession>(core_, *started), this);
    subscription_ = poller_->subscribe([this](const Json& event) { on_event(event); });
}

void Remote::on_event(const Json& event) {
    if (auto line = session_log_line(view_.target, event)) app_log(*line);
    switch (apply_session_event(view_, event)) {
    case RemoteStep::show:
        if (on_open) on_open(view_.target, text_of(event, "computer").value_or(""));
        show();
        break;
    case RemoteStep::finish: finish(); break;
    case RemoteStep::none: break;
    }
    emit changed();
}

void Remote::show() {
    if (!poller_ || !core_) return;
    void* screen = poller_->session().screen();
    if (!screen) return;
    const std::uint64_t asked = attempt_;
    QPointer<Remote> self(this);
    auto core = core_;
    MethodChannel(messenger_, "belvantor/screen")
        .invoke("attach", Value(std::int64_t(reinterpret_cast<std::uintptr_t>(screen))),
                [self, asked, screen, core](const Reply& reply) {
                    if (const auto* value = std::get_if<Value>(&reply)) {
                        const auto id = program::as_int64(*value);
                        if (!id) return;
                        // The session went, or another came, while the program attached.
                        if (!self || self->attempt_ != asked || !self->poller_ || self->view_.phase != Phase::open) {
                            if (self) MethodChannel(self->messenger_, "belvantor/screen").invoke("detach", Value(*id), [](const Reply&) {});
                            return;
                        }
                        self->texture_id_ = *id;
                        emit self->changed();
                    } else if (const auto* error = std::get_if<ReplyError>(&reply)) {
                        core->release_screen(screen);
                        if (!self) return;
                        self->view_.status.push_back("The screen cannot be shown: " + error->message);
                        emit self->changed();
                    } else {
                        core->release_screen(screen);  // no program plugin
                    }
                });
}

void Remote::hide() {
    if (!texture_id_) return;
    const std::int64_t id = *texture_id_;
    texture_id_.reset();
    MethodChannel(messenger_, "belvantor/screen").invoke("detach", Value(id), [](const Reply&) {});
}

void Remote::finish() {
    hide();
    if (poller_) poller_->unsubscribe(subscription_);
    poller_ = nullptr;
    ++attempt_;
}

void Remote::end() {
    if (poller_) poller_->session().end();
    if (view_.phase == Phase::connecting) {
        view_.phase = Phase::done;
        view_.message = texts().t("remote.stopped");
        finish();
        emit changed();
    }
}

void Remote::reset() {
    if (view_.phase == Phase::connecting || view_.phase == Phase::open) return;
    clear();
    emit changed();
}

void Remote::clear() {
    const std::string target = view_.target;
    view_ = RemoteView{};
    view_.target = target;
}

void Remote::input(const Json& items) {
    if (view_.control_ready == true && poller_) poller_->session().input(items);
}

QStringList Remote::status() const {
    QStringList out;
    for (const auto& s : view_.status) out.push_back(QString::fromStdString(s));
    return out;
}

using detail::object_variant;
using detail::text_variant;

QString Remote::phase_name() const {
    switch (view_.phase) {
    case Phase::idle: return "idle";
    case Phase::connecting: return "connecting";
    case Phase::open: return "open";
    case Phase::done: return "done";
    }
    return "";
}
QVariant Remote::open_value() const { return object_variant(view_.open); }
QVariant Remote::message_value() const { return text_variant(view_.message); }
QVariant Remote::identity_value() const { return object_variant(view_.identity); }
QVariant Remote::texture_id_value() const { return texture_id_ ? QVariant(qint64(*texture_id_)) : QVariant(); }
QVariant Remote::video_value() const { return object_variant(view_.video); }
QVariant Remote::control_ready_value() const {
    return view_.control_ready ? QVariant(*view_.control_ready) : QVariant();
}
QVariant Remote::control_text_value() const { return text_variant(view_.control_text); }

}  // namespace bv::app::core
