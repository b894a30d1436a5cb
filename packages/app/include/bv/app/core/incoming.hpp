#pragma once
// This computer as a host: hosting started and stopped through the core,
// its id, password, line state, pending prompt and open session as the
// host's events tell them. Host starts and stops run in call order on a
// worker thread of their own (a start waits for the old host to end, up to
// seconds): the state stays "starting" until the start answers, and a start
// that a stop or a newer start overtook meanwhile is stopped as soon as it
// answers. The host is polled every 100 ms on the UI thread.
//
// Thread safety: UI thread only.

#include <bv/app/core/binding.hpp>
#include <bv/app/core/events.hpp>

#include <QObject>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bv::app::core {

struct HostConfig {
    std::string dir;
    std::string server;
    std::optional<std::string> server_pin;
    std::string name;
    bool allow = true;                    // other computers may connect
    std::optional<std::string> password;  // none: a temporary one
    std::optional<std::string> token;
    Json to_json() const;
};

enum class HostUnavailable { noCore, oldCore, failed };

// Jobs run one after the other on one thread; the destructor runs what is
// queued, then joins.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    void post(std::function<void()> job);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;  // under mutex_
    bool ending_ = false;                     // under mutex_
    std::thread thread_;
};

class Incoming : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY changed)  // "stopped", "unavailable", "starting", "running"
    Q_PROPERTY(QString unavailable READ unavailable_name NOTIFY changed)  // "" or "noCore", "oldCore", "failed"
    Q_PROPERTY(QVariant why READ why_value NOTIFY changed)
    Q_PROPERTY(bool starting READ starting NOTIFY changed)
    Q_PROPERTY(QVariant id READ id_value NOTIFY changed)
    Q_PROPERTY(QVariant server READ server_value NOTIFY changed)
    Q_PROPERTY(QVariant password READ password_value NOTIFY changed)
    Q_PROPERTY(QVariant text READ text_value NOTIFY changed)
    Q_PROPERTY(QVariant linkState READ link_state_value NOTIFY changed)
    Q_PROPERTY(QVariant rttMs READ rtt_ms_value NOTIFY changed)
    Q_PROPERTY(bool allow READ allow WRITE setAllow NOTIFY changed)
    Q_PROPERTY(QVariant prompt READ prompt_value NOTIFY changed)
    Q_PROPERTY(QVariant session READ session_value NOTIFY changed)
    Q_PROPERTY(QVariant endedText READ ended_text_value NOTIFY changed)
public:
    // `core` gives the core at each start (Core::instance in the program).
    using CoreSource = std::function<std::shared_ptr<Core>()>;
    explicit Incoming(QObject* parent = nullptr, CoreSource core = &Core::instance);
    ~Incoming() override;

    // (Re)starts hosting.
    void start(const HostConfig& config);
    Q_INVOKABLE void stop();
    // Applies one host event.
    void handle(const Json& event);
    Q_INVOKABLE void answer(bool accept);
    void setAllow(bool allow);
    Q_INVOKABLE void newPassword();
    void setPassword(const std::optional<std::string>& password);
    void setToken(const std::optional<std::string>& token);
    Q_INVOKABLE void endSession();

    // Given every "session" event.
    std::function<void(const Json&)> on_session;

    const HostView& view() const { return view_; }
    const std::optional<HostUnavailable>& unavailable() const { return unavailable_; }
    const std::optional<std::string>& why() const { return why_; }
    bool starting() const { return view_.starting; }
    bool allow() const { return allow_; }
    QString state() const;
    // The running host's id in the core, 0 without one (for tests).
    std::uint64_t host_id() const { return host_ ? host_->id() : 0; }

signals:
    void changed();

private:
    void stop_quietly();
    void taken_over(std::uint64_t generation, std::expected<std::uint64_t, CoreError> started);
    void send(const Json& settings);
    void poll();
    QString unavailable_name() const;
    QVariant why_value() const;
    QVariant id_value() const;
    QVariant server_value() const;
    QVariant password_value() const;
    QVariant text_value() const;
    QVariant link_state_value() const;
    QVariant rtt_ms_value() const;
    QVariant prompt_value() const;
    QVariant session_value() const;
    QVariant ended_text_value() const;

    CoreSource core_source_;
    std::shared_ptr<Core> core_;
    std::optional<HostFunctions> functions_;
    std::shared_ptr<HostHandle> host_;
    std::optional<HostUnavailable> unavailable_;
    std::optional<std::string> why_;
    bool allow_ = true;
    bool started_allow_ = true;  // the allow of the start under way
    HostView view_;
    // A start is current while its generation is the latest; the worker
    // reads it too, to stop an overtaken host at once.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    QTimer timer_;
    SerialWorker worker_;  // last: joined first, while the rest still stands
};

// A JSON object as the QML side sees it.
QVariant to_variant(const Json& value);

}  // namespace bv::app::core
