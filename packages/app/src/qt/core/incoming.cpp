#include <bv/app/core/day_log.hpp>
#include <bv/app/core/incoming.hpp>
#include <bv/app/texts.hpp>

#include "variants.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QtDebug>

namespace bv::app::core {

namespace {
template <typename T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json HostConfig::to_json() const {
    Json j = Json::object();
    j["dir"] = dir;
    j["server"] = server;
    j["server_pin"] = or_null(server_pin);
    j["name"] = name;
    j["allow"] = allow;
    j["password"] = or_null(password);
    j["token"] = or_null(token);
    return j;
}

QVariant to_variant(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).toVariant();
}

SerialWorker::SerialWorker()
    : thread_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
              changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
              if (jobs_.empty()) return;
              auto job = std::move(jobs_.front());
              jobs_.pop_front();
              lock.unlock();
              job();
              lock.lock();
          }
      }) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

Incoming::Incoming(QObject* parent, CoreSource core) : QObject(parent), core_source_(std::move(core)) {
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
}

Incoming::~Incoming() {
    // Overtakes a start under way: the worker stops that host itself.
    generation_->fetch_add(1);
    timer_.stop();
    if (host_) {
        worker_.post([host = std::move(host_)] { host->stop(); });
    }
}

void Incoming::start(const HostConfig& config) {
    stop_quietly();
    allow_ = config.allow;
    started_allow_ = config.allow;
    if (!core_) core_ = core_source_();
    if (!core_) {
        unavailable_ = HostUnavailable::noCore;
        why_ = Core::missing_text();
    } else if (!(functions_ = core_->host_functions())) {
        unavailable_ = HostUnavailable::oldCore;
        why_.reset();
    } else {
        unavailable_.reset();
        why_.reset();
        view_.starting = true;
        const std::uint64_t generation = generation_->fetch_add(1) + 1;
        // The answer comes back through the application object, which
        // outlives this one: `alive` tells whether this one still stands.
        std::weak_ptr<std::atomic<std::uint64_t>> alive = generation_;
        worker_.post([core = core_, functions = *functions_, document = config.to_json(), generation, alive,
                      self = this] {
            auto started = start_host(*core, functions, document);
            auto current = alive.lock();
            if (started && (!current || current->load() != generation)) {
                functions.host_stop(*started);  // overtaken while it started
                return;
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [alive, self, generation, started] {
                    if (alive.lock()) self->taken_over(generation, started);
                },
                Qt::QueuedConnection);
        });
    }
    emit changed();
}

void Incoming::taken_over(std::uint64_t generation, std::expected<std::uint64_t, CoreError> started) {
    if (generation_->load() != generation) {
        if (started) worker_.post([f = *functions_, id = *started] { f.host_stop(id); });
        return;
    }
    if (!started) {
        unavailable_ = HostUnavailable::failed;
        why_ = started.error().display();
        view_.starting = false;
        emit changed();
        return;
    }
    host_ = std::make_shared<HostHandle>(core_, *functions_, *started);
    // A change of allow while the host started is not lost.
    if (allow_ != started_allow_) host_->set({{"allow", allow_}});
    timer_.start();
    emit changed();
}

void Incoming::stop() {
    stop_quietly();
    emit changed();
}

void Incoming::stop_quietly() {
    generation_->fetch_add(1);
    timer_.stop();
    if (host_) worker_.post([host = std::move(host_)] { host->stop(); });
    host_.reset();
    const std::optional<std::string> server = view_.server, text = view_.text, ended = view_.ended_text;
    view_ = HostView{};
    view_.server = server;
    view_.text = text;
    view_.ended_text = ended;
}

void Incoming::poll() {
    if (!host_) return;
    auto round = host_->poll();
    for (const auto& event : round.events) {
        if (!host_) break;  // an event's listener stopped hosting
        handle(event);
    }
    if (round.error) qWarning("%s", round.error->display().c_str());
}

void Incoming::handle(const Json& event) {
    if (auto line = host_log_line(event)) app_log(*line);
    apply_host_event(view_, event);
    if (text_of(event, "event") == "session" && on_session) on_session(event);
    emit changed();
}

void Incoming::answer(bool accept) {
    if (!view_.prompt) return;
    const auto id = prompt_id(*view_.prompt);
    view_.prompt.reset();
    if (host_ && id) host_->answer(*id, accept);
    emit changed();
}

void Incoming::send(const Json& settings) {
    if (host_) host_->set(settings);
}

void Incoming::setAllow(bool allow) {
    allow_ = allow;
    send({{"allow", allow}});
    emit changed();
}

void Incoming::newPassword() { send({{"new_password", true}}); }
void Incoming::setPassword(const std::optional<std::string>& password) { send({{"password", or_null(password)}}); }
void Incoming::setToken(const std::optional<std::string>& token) { send({{"token", or_null(token)}}); }

void Incoming::endSession() {
    if (host_) host_->end_session();
}

QString Incoming::state() const {
    if (unavailable_) return "unavailable";
    if (view_.starting) return "starting";
    if (host_) return "running";
    return "stopped";
}

using detail::object_variant;
using detail::text_variant;

QString Incoming::unavailable_name() const {
    if (!unavailable_) return "";
    switch (*unavailable_) {
    case HostUnavailable::noCore: return "noCore";
    case HostUnavailable::oldCore: return "oldCore";
    case HostUnavailable::failed: return "failed";
    }
    return "";
}
QVariant Incoming::why_value() const { return text_variant(why_); }
QVariant Incoming::id_value() const { return text_variant(view_.id); }
QVariant Incoming::server_value() const { return text_variant(view_.server); }
QVariant Incoming::password_value() const { return text_variant(view_.password); }
QVariant Incoming::text_value() const { return text_variant(view_.text); }
QVariant Incoming::link_state_value() const { return text_variant(view_.link_state); }
QVariant Incoming::rtt_ms_value() const { return view_.rtt_ms ? QVariant(qint64(*view_.rtt_ms)) : QVariant(); }
QVariant Incoming::prompt_value() const { return object_variant(view_.prompt); }
QVariant Incoming::session_value() const { return object_variant(view_.session); }
QVariant Incoming::ended_text_value() const { return text_variant(view_.ended_text); }

}  // namespace bv::app::core
