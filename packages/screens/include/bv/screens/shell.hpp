#pragma once
// The shell's view of hosting, as the QML type `ShellModel`: the status
// line, the incoming banner and the prompt dialogs, all from `Incoming`.
// QML opens a dialog on openPrompt, closes it on closePrompt and reports
// every close through dialogClosed; which prompt is answered is decided
// here.

#include <bv/app/core/incoming.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/screens/prompt_tracker.hpp>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <set>

namespace bv::screens {

class ShellModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor statusColour READ status_colour NOTIFY changed)
    Q_PROPERTY(QString statusKey READ status_key NOTIFY changed)
    Q_PROPERTY(QString statusTooltip READ status_tooltip NOTIFY changed)
    Q_PROPERTY(bool bannerShown READ banner_shown NOTIFY changed)
    Q_PROPERTY(QString bannerName READ banner_name NOTIFY changed)
    Q_PROPERTY(QString bannerAddress READ banner_address NOTIFY changed)
    // The page of the state's section, and the key that builds it afresh
    // when the section, the signed-in user or the sub-page changes.
    Q_PROPERTY(QString page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString pageKey READ page_key NOTIFY pageChanged)
public:
    // Over the application's hosting state.
    explicit ShellModel(QObject* parent = nullptr);
    // Over `incoming` (tests).
    explicit ShellModel(app::core::Incoming& incoming, QObject* parent = nullptr);
    // Over `state` and its hosting.
    explicit ShellModel(app::AppState& state, QObject* parent = nullptr);

    QColor status_colour() const;
    QString status_key() const;
    QString status_tooltip() const;
    bool banner_shown() const;
    QString banner_name() const;
    QString banner_address() const;
    QString page() const;
    QString page_key() const { return page_key_; }

    // A dialog of prompt `id` closed: accepted by its accept button, else
    // declined or dismissed.
    Q_INVOKABLE void dialogClosed(int id, bool accepted);
    // A fingerprint as shown: its digits without blanks, in groups of eight.
    Q_INVOKABLE static QString fingerprintText(const QString& fingerprint);

signals:
    void changed();
    // After the current frame: a dialog for this prompt event, whose "id"
    // is `id`.
    void openPrompt(int id, QVariantMap prompt);
    // The prompt is no longer pending: its dialog closes without an answer.
    void closePrompt(int id);
    void pageChanged();

private:
    void incoming_changed();
    void state_changed();

    QPointer<app::core::Incoming> incoming_;
    QPointer<app::AppState> state_;
    QString page_key_;
    PromptTracker tracker_;
    std::set<std::uint32_t> open_;  // the dialogs shown
    std::optional<std::uint32_t> pending_;  // the prompt pending at the last change
};

}  // namespace bv::screens
