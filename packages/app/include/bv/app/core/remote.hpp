#pragma once
// The application's one controller session: started through the core with
// a session request, its events applied to the fields the remote page
// draws, its screen shown as a texture through the program's
// "belvantor/screen" channel while it is open, and input forwarded while
// the other computer takes control.
//
// Thread safety: UI thread only; the channel's replies come there too.

#include <bv/app/core/binding.hpp>
#include <bv/app/core/events.hpp>
#include <bv/program/messenger.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bv::app {
class ServerApi;
}

namespace bv::app::core {

// One controller session polled every 100 ms until its first terminal
// event, after which it frees itself in the core and, once the current
// work is done, goes away.
class SessionPoller : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(const Json& event)>;
    SessionPoller(std::unique_ptr<CoreSession> session, QObject* parent);
    ~SessionPoller() override;

    CoreSession& session() { return *session_; }
    int subscribe(Listener listener);
    void unsubscribe(int subscription);
    // Frees the session in the core; later calls do nothing.
    void close();

private:
    void poll();
    std::unique_ptr<CoreSession> session_;
    QTimer timer_;
    std::map<int, Listener> listeners_;
    int next_ = 1;
};

class Remote : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phase_name NOTIFY changed)  // "idle", "connecting", "open", "done"
    Q_PROPERTY(QString target READ target NOTIFY changed)
    Q_PROPERTY(QStringList status READ status NOTIFY changed)
    Q_PROPERTY(QVariant open READ open_value NOTIFY changed)
    Q_PROPERTY(QVariant message READ message_value NOTIFY changed)
    Q_PROPERTY(QVariant identity READ identity_value NOTIFY changed)
    Q_PROPERTY(QVariant textureId READ texture_id_value NOTIFY changed)
    Q_PROPERTY(QVariant video READ video_value NOTIFY changed)
    Q_PROPERTY(QVariant controlReady READ control_ready_value NOTIFY changed)
    Q_PROPERTY(QVariant controlText READ control_text_value NOTIFY changed)
public:
    using CoreSource = std::function<std::shared_ptr<Core>()>;
    explicit Remote(program::BinaryMessenger& messenger, QObject* parent = nullptr,
                    CoreSource core = &Core::instance);
    ~Remote() override;

    // Starts a session unless one is connecting or open; returns once the
    // core has started or refused it.
    void connect(const std::string& target, const std::string& password, const ServerApi& server,
                 const std::string& data_folder, const std::optional<std::string>& accept_identity);
    Q_INVOKABLE void end();
    Q_INVOKABLE void reset();
    // A list of input items; dropped unless control is ready.
    void input(const Json& items);

    // Given the target and the computer's name when a session opens.
    std::function<void(const std::string& target, const std::string& computer)> on_open;

    const RemoteView& view() const { return view_; }
    const std::optional<std::int64_t>& texture_id() const { return texture_id_; }
    // The session's id in the core, 0 without one (for tests).
    std::uint64_t session_id() const { return poller_ ? poller_->session().id() : 0; }
    QString phase_name() const;
    QString target() const { return QString::fromStdString(view_.target); }
    QStringList status() const;

signals:
    void changed();

private:
    void on_event(const Json& event);
    void show();
    void hide();
    void finish();
    // Back to idle with the target kept.
    void clear();
    QVariant open_value() const;
    QVariant message_value() const;
    QVariant identity_value() const;
    QVariant texture_id_value() const;
    QVariant video_value() const;
    QVariant control_ready_value() const;
    QVariant control_text_value() const;

    program::BinaryMessenger& messenger_;
    CoreSource core_source_;
    std::shared_ptr<Core> core_;
    RemoteView view_;
    std::optional<std::int64_t> texture_id_;
    QPointer<SessionPoller> poller_;
    int subscription_ = 0;
    std::uint64_t attempt_ = 0;  // advanced by every connect and finish
};

}  // namespace bv::app::core
