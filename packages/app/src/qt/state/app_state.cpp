/*
 * Holds the app's state for QML and runs the operations that change it. The C++ operations take
 * callbacks; the QML methods near the end wrap them and return a Pending object that emits
 * finished once. state_ holds the settings and calls save when they change, api_ is the current
 * server, and notices_, updates_, incoming_ and remote_ are kept in step with both. load must
 * finish before startup, because until then there is no settings file and api_ has neither pin nor
 * token. Replies that arrive late are dropped through alive_ once the object is being destroyed.
 */
#include <bv/app/state/app_state.hpp>

#include <bv/app/state/book.hpp>
#include <bv/app/state/settings_store.hpp>
#include <bv/app/state/state_notices.hpp>

#include <QHostInfo>
#include <QPointer>
#include <QTimer>

namespace bv::app {

namespace {

// A missing text becomes an invalid QVariant, which QML sees as undefined; an empty text stays a
// string.
QVariant text_variant(const std::optional<std::string>& s) {
    return s ? QVariant(QString::fromStdString(*s)) : QVariant();
}
// The reverse of text_variant: null or undefined from QML means no value, while an empty string is
// kept as one.
std::optional<std::string> text_of(const QVariant& v) {
    if (v.isNull() || !v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}
// Keeps three cases apart: true, false and not given. Plain toBool would turn the last into false.
std::optional<bool> flag_of(const QVariant& v) {
    if (v.isNull() || !v.isValid()) return std::nullopt;
    return v.toBool();
}

QVariantList book_list(const std::vector<BookEntry>& book) {
    QVariantList out;
    for (const auto& e : book)
        out.push_back(QVariantMap{{"partner_id", QString::fromStdString(e.partner_id)},
                                  {"name", QString::fromStdString(e.name)},
                                  {"added_ms", qint64(e.added_ms)}});
    return out;
}

// Calls `done` when given; operations started without waiting have none.
template <typename T>
void tell(const Done<T>& done, ApiResult<T> result) {
    if (done) done(std::move(result));
}
void tell(const std::function<void()>& done) {
    if (done) done();
}

// A callback that does nothing once the state object is gone.
template <typename F>
auto guarded(const std::shared_ptr<bool>& alive, F f) {
    // The weak pointer covers the time after the state object is gone, and the flag covers its
    // destruction, when alive_ still exists but other members may not.
    return [alive = std::weak_ptr<bool>(alive), f = std::move(f)](auto&&... args) mutable {
        if (auto a = alive.lock(); a && *a) f(std::forward<decltype(args)>(args)...);
    };
}

// Gives a failed save the same type as a server error, so one Done callback can report either.
// Status 0 stands for no HTTP reply.
ApiError save_failed(std::string text) { return {ApiError::Kind::other, 0, std::move(text), std::nullopt}; }

}  // namespace

// Leaves host_name unset; the AppState constructor then falls back to the name of this machine.
AppSetup AppSetup::defaults(AssetReader assets) {
    const auto folders = core::folders();
    AppSetup s;
    s.settings_file = folders.settings_file;
    s.core_dir = folders.core_dir;
    s.host_dir = folders.host_dir;
    s.key_places = {default_key_file(), true};
    s.assets = std::move(assets);
    return s;
}

// To be called once per Pending, as the object deletes itself after the signal. On success the
// error passed to finished is an invalid QVariant.
void Pending::finish(const std::optional<ApiError>& error, QVariant result) {
    result_ = std::move(result);
    QVariant e;
    if (error)
        e = QVariantMap{{"status", error->status}, {"message", QString::fromStdString(error->display())}};
    // Always on a later turn, so that QML has connected to `finished`.
    QTimer::singleShot(0, this, [this, e] {
        emit finished(e);
        deleteLater();
    });
}

// Starts with the initial settings and an api_ for their server. The result of make is
// dereferenced unchecked, which holds because make can only fail when it is given a token.
AppState::AppState(program::BinaryMessenger& messenger, AppSetup setup, QObject* parent)
    : QObject(parent),
      setup_(std::move(setup)),
      state_(LinkService{setup_.endpoints.link_host, setup_.endpoints.link_port},
             [this](const Settings& s) { save(s); }),
      api_(*ServerApi::make(state_.settings().server.address, std::nullopt, std::nullopt, setup_.endpoints)),
      incoming_(nullptr, setup_.core),
      remote_(messenger, nullptr, setup_.core),
      updates_(release_feed(setup_.web_base, setup_.web)) {
    if (!setup_.host_name) setup_.host_name = [] { return QHostInfo::localHostName().toStdString(); };
    state_.listen([this] { emit changed(); });
    notices_.listen([this] { emit noticesChanged(); });
    updates_.listen([this] {
        emit updatesChanged();
        // The listener also runs while a check is still going on; the waiters are told only when
        // it has ended.
        if (updates_.checking()) return;
        // The list is emptied before the waiters run, so one that asks for another check is added
        // to a fresh list and not to the one being walked.
        for (auto& waiter : std::exchange(update_waiters_, {})) waiter();
    });
    remote_.on_open = [this](const std::string& target, const std::string& name) { state_.add_recent(target, name); };
}

// The flag goes down first, which silences the guarded callbacks. The two hooks below capture this
// and belong to members that outlive this body, so they are cleared as well.
AppState::~AppState() {
    *alive_ = false;
    remote_.on_open = nullptr;
    incoming_.on_session = nullptr;
}

// Called by state_ with the settings to store. The callback left by after_save is taken out first,
// so it belongs to this save alone and is told once.
void AppState::save(const Settings& settings) {
    auto done = std::exchange(after_save_, {});
    // Before load has finished there is no file: nothing is written and the callback hears
    // success.
    if (!file_) return tell(done, {});
    file_->save(write_settings(settings, key_ ? &*key_ : nullptr),
                guarded(alive_, [this, done = std::move(done)](std::optional<std::string> error) {
                    if (error) {
                        save_error_ = error;
                        emit saveFailed(QString::fromStdString(*error));
                        return tell(done, {std::unexpected(save_failed(*error))});
                    }
                    tell(done, {});
                }));
}

// Leaves a callback for the next save. Call it directly before the change to state_ that causes
// that save, or the callback is tied to another one.
void AppState::after_save(Done<void> done) { after_save_ = std::move(done); }

// Reads key and settings in the background, then puts them in place in a fixed order: key and
// file, api_, texts, and last state_. By the time state_ takes the settings, a save has somewhere
// to go and the texts are in the right language.
void AppState::load(std::function<void()> done) {
    open_settings(setup_.settings_file, setup_.key_places, state_.link(),
                  guarded(alive_, [this, done = std::move(done)](StoredSettings stored) {
                      if (stored.key) key_ = std::move(stored.key->key);
                      file_ = std::make_shared<SettingsFile>(setup_.settings_file);
                      const auto& server = stored.settings.server;
                      auto api = ServerApi::make(server.address, server.pin, server.token, setup_.endpoints);
                      if (!api) {  // a token the server may not be sent: signed out
                          stored.settings.server.token.reset();
                          stored.settings.username.reset();
                          // Cannot fail, since no token is given; that is why the result is used
                          // unchecked below. The server's address and pin are kept.
                          api = ServerApi::make(server.address, server.pin, std::nullopt, setup_.endpoints);
                      }
                      api_ = *api;
                      texts().load(stored.settings.language.value_or(system_language()), setup_.assets);
                      state_.loaded(std::move(stored.settings));
                      tell(done);
                  }));
}

// Call it after load. Incoming sessions are hooked up before the host starts, so that the first
// one is not missed.
void AppState::startup() {
    incoming_.on_session = [this](const Json& event) {
        add_session_notice(event, state_.settings(), notices_, texts());
    };
    start_host(settings().allow_at_start);
    if (settings().check_updates) check_for_update();
    refresh_notices();
    if (state_.signed_in()) load_book();
}

std::string AppState::shown_name() const { return state_.shown_name(setup_.host_name()); }

// Passes the current server, token, name and password to the core. Without a value for allow, the
// setting already in force is kept, so a restart does not change it.
void AppState::start_host(std::optional<bool> allow) {
    incoming_.start({.dir = setup_.host_dir.string(),
                     .server = api_->address(),
                     .server_pin = api_->pin(),
                     .name = shown_name(),
                     .allow = allow.value_or(incoming_.allow()),
                     .password = settings().fixed_password,
                     .token = api_->token()});
}

// A host that is still starting counts too, so use_server also restarts one that has not come up
// yet.
bool AppState::hosting() const {
    const auto s = incoming_.state();
    return s == "running" || s == "starting";
}

// The server asked is remembered next to the request, because api_ may point to another one when
// the answer arrives.
void AppState::sign_in(const std::string& user, const std::string& password, Done<std::optional<TwoStep>> done) {
    auto asked = api_;
    asked->login_step(user, password, guarded(alive_, [this, asked, done = std::move(done)](ApiResult<SignInAnswer> a) {
        answered(asked, std::move(a), done);
    }));
}

void AppState::sign_up(const std::string& user, const std::string& password, Done<std::optional<TwoStep>> done) {
    auto asked = api_;
    asked->signup_step(user, password, guarded(alive_, [this, asked, done = std::move(done)](ApiResult<SignInAnswer> a) {
        answered(asked, std::move(a), done);
    }));
}

// Shared by sign_in and sign_up. A TwoStep goes back to the caller and changes nothing here; a
// Session completes the sign-in.
void AppState::answered(std::shared_ptr<ServerApi> asked, ApiResult<SignInAnswer> answer,
                        Done<std::optional<TwoStep>> done) {
    if (!answer) return tell(done, {std::unexpected(std::move(answer.error()))});
    if (auto* step = std::get_if<TwoStep>(&*answer)) return tell(done, {*step});
    signed_in(std::move(asked), std::get<Session>(*answer), [done](ApiResult<void> r) {
        if (!r) return tell(done, {std::unexpected(std::move(r.error()))});
        // Success with an empty optional: signed in, with no code to ask for.
        tell(done, {std::optional<TwoStep>()});
    });
}

// Second half of a sign-in that returned a TwoStep; it ends in signed_in just as a direct one
// does.
void AppState::verify(const std::string& challenge, const std::string& code, Done<void> done) {
    auto asked = api_;
    asked->verify_login(challenge, code, guarded(alive_, [this, asked, done = std::move(done)](ApiResult<Session> s) {
        if (!s) return tell(done, {std::unexpected(std::move(s.error()))});
        signed_in(asked, *s, done);
    }));
}

// The last step of each way to sign in: token into api_, account into state_, token to the core,
// then notices and book are fetched.
void AppState::signed_in(std::shared_ptr<ServerApi> asked, const Session& session, Done<void> done) {
    // A token is kept only for the server that issued it: never handed to
    // one chosen while the sign-in was under way.
    if (asked != api_)
        return tell(done, {std::unexpected(ApiError::failed("The server was changed during the sign-in."))});
    // Done before state_ is touched, so a refused token leaves the app as it was.
    if (auto set = api_->set_token(session.token); !set) return tell(done, {std::unexpected(set.error())});
    after_save(std::move(done));
    state_.signed_in_as(session);
    incoming_.setToken(session.token);
    // Must follow signed_in_as, because the web token it needs is taken from state_.
    refresh_notices();
    load_book();
}

// Signs out locally whatever the server answers; a failed logout is ignored. done reports whether
// the settings were saved, not whether the server agreed.
void AppState::sign_out(bool tell_server, Done<void> done) {
    // Run after the logout request, which still needs the token that is cleared here.
    auto finish = [this, done = std::move(done)]() mutable {
        (void)api_->set_token(std::nullopt);
        after_save(std::move(done));
        state_.signed_out();
        notices_.set_remote({});
        incoming_.setToken(std::nullopt);
    };
    // Without a token there is no session to end on the server, so the local part runs at once.
    if (!tell_server || !api_->token()) return finish();
    api_->logout(guarded(alive_, [finish = std::move(finish)](ApiResult<void>) mutable { finish(); }));
}

// Switching creates a new ServerApi without a token, so the user is signed out there. If it cannot
// be made, the old server stays in use.
void AppState::use_server(std::string address, std::optional<std::string> pin, Done<void> done) {
    // address and pin are copied here because they are moved into state_ further down.
    auto api = ServerApi::make(address, pin, std::nullopt, setup_.endpoints);
    if (!api) return tell(done, {std::unexpected(api.error())});
    // Replaced before start_host, which reads address, pin and token from it. A sign-in still
    // under way at the old server is now turned away in signed_in.
    api_ = *api;
    after_save(std::move(done));
    state_.use_server(std::move(address), std::move(pin));
    // The core registers with the new server.
    if (hosting()) start_host();
}

// Signs out first, while api_ is still the old server, then returns to the link server without a
// pin.
void AppState::forget_server(Done<void> done) {
    // A failed save of the sign-out is not final: the switch saves again.
    sign_out(true, [this, done = std::move(done)](ApiResult<void>) mutable {
        use_server(state_.link().address(), std::nullopt, std::move(done));
    });
}

// Calls made during a check join it: two in a row cause one check, and both callbacks are told
// when it ends.
void AppState::check_for_update(std::function<void()> done) {
    // Queued before check is called, so that the waiter is in the list even if the listener fires
    // straight away.
    update_waiters_.push_back([this, done = std::move(done)] {
        add_update_notice(updates_, app_version_, notices_, texts());
        tell(done);
    });
    if (!updates_.checking()) updates_.check();
}

// Made anew for each use, so it carries the token of the moment. Null when there is no web token.
std::optional<WebApi> AppState::web() const {
    auto token = state_.web_token();
    if (!token) return std::nullopt;
    return WebApi(*token, setup_.web_base, setup_.web);
}

// Replaces the remote notices with those the settings allow. Without a web token the list is
// emptied, and a failed request empties it too; done carries no error.
void AppState::refresh_notices(std::function<void()> done) {
    auto web = this->web();
    if (!web) {
        notices_.set_remote({});
        return tell(done);
    }
    // The token is captured as it is now, to tell on arrival whether the account is still the
    // same.
    web->notifications(guarded(alive_, [this, token = state_.web_token(), done = std::move(done)](
                                           ApiResult<std::vector<Notice>> list) {
        // Another account (or none) meanwhile: these notices are not its.
        if (state_.web_token() != token) return tell(done);
        notices_.set_remote(list ? wanted_notices(std::move(*list), settings()) : std::vector<Notice>{});
        tell(done);
    }));
}

// Marks the notices here at once, without waiting for the server. Only the ids that web_notice_ids
// picks are sent on, and the outcome of that request is ignored.
void AppState::mark_notices_read(const std::vector<std::int64_t>& ids, std::function<void()> done) {
    notices_.mark_read(ids);
    const auto remote = web_notice_ids(ids);
    auto web = this->web();
    if (!web || remote.empty()) return tell(done);
    web->mark_read(remote, guarded(alive_, [done = std::move(done)](ApiResult<void>) { tell(done); }));
}

// The settings change first, so the values sent and the filter in refresh_notices are already the
// new ones.
void AppState::set_notify(std::optional<bool> sessions, std::optional<bool> news, std::optional<bool> account,
                          std::function<void()> done) {
    state_.set_notify(sessions, news, account);
    auto web = this->web();
    // Tests whether a value was given, not whether it is true: news given as false is sent as
    // well. A change to sessions alone is not sent.
    if (web && (news || account))
        web->set_notification_settings(settings().notify_account, settings().notify_news, [](ApiResult<void>) {});
    refresh_notices(std::move(done));
}

// The texts are loaded in a callback, which asks state_ for the language when it runs and not
// before.
void AppState::set_language(std::optional<std::string> code) {
    state_.set_language(std::move(code), [this] { texts().load(state_.text_language(), setup_.assets); });
}

// The bv::app:: prefix is needed: inside the class the plain name finds the member, which hides
// the free function. The same goes for book_add and book_remove.
void AppState::load_book(Done<void> done) {
    bv::app::load_book(api_, state_, alive_, guarded(alive_, [done = std::move(done)](ApiResult<void> r) { tell(done, std::move(r)); }));
}

void AppState::book_add(std::string partner_id, std::string name, Done<void> done) {
    bv::app::book_add(api_, state_, alive_, std::move(partner_id), std::move(name),
                      guarded(alive_, [done = std::move(done)](ApiResult<void> r) { tell(done, std::move(r)); }));
}

void AppState::book_remove(std::string partner_id, Done<void> done) {
    bv::app::book_remove(api_, state_, alive_, std::move(partner_id),
                         guarded(alive_, [done = std::move(done)](ApiResult<void> r) { tell(done, std::move(r)); }));
}

// updates_value compares the release with this version, so its readers have to be told of the
// change.
void AppState::set_app_version(std::string version) {
    app_version_ = std::move(version);
    emit updatesChanged();
}

// The QML side.

namespace {

// The names must match those section_name returns. An unknown one gives null, which go ignores.
std::optional<Section> section_named(const QString& name) {
    if (name == "remote") return Section::remote;
    if (name == "account") return Section::account;
    if (name == "settings") return Section::settings;
    if (name == "help") return Section::help;
    return std::nullopt;
}

// Compares with theme_name rather than with literals, so the spelling is kept in one place.
std::optional<ThemeMode> theme_named(const QString& name) {
    for (auto mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark})
        if (name.toStdString() == theme_name(mode)) return mode;
    return std::nullopt;
}

}  // namespace

// Owned by the state object, so one that never finishes is deleted together with it.
Pending* AppState::pending() { return new Pending(this); }

namespace {

// The outcome of an operation for QML.
Done<void> void_done(Pending* pending) {
    // The QPointer turns null when the Pending is deleted, so a late outcome is dropped and no
    // dangling object is touched.
    return [p = QPointer<Pending>(pending)](ApiResult<void> r) {
        if (p) p->finish(r ? std::nullopt : std::optional<ApiError>(r.error()));
    };
}
std::function<void()> plain_done(Pending* pending) {
    return [p = QPointer<Pending>(pending)] {
        if (p) p->finish(std::nullopt);
    };
}
// Null when signed in, else the code's challenge.
Done<std::optional<TwoStep>> step_done(Pending* pending) {
    // finish receives either an error, or no error and the step; the step stays invalid when no
    // code is needed.
    return [p = QPointer<Pending>(pending)](ApiResult<std::optional<TwoStep>> r) {
        if (!p) return;
        if (!r) return p->finish(r.error());
        QVariant step;
        if (*r)
            step = QVariantMap{{"challenge", QString::fromStdString((*r)->challenge)},
                               {"sent_to", QString::fromStdString((*r)->sent_to)}};
        p->finish(std::nullopt, step);
    };
}

}  // namespace

// The switch has no default, so compilers can warn when a new section is added without a name. The
// return after it covers a value outside the enum.
QString AppState::section_name() const {
    switch (state_.section()) {
    case Section::remote: return "remote";
    case Section::account: return "account";
    case Section::settings: return "settings";
    case Section::help: return "help";
    }
    return "remote";
}

QVariant AppState::sub_value() const { return text_variant(state_.sub()); }
// Taken from api_, so it is the pin in actual use.
QVariant AppState::pin_value() const { return text_variant(api_->pin()); }
QVariant AppState::connect_request_value() const { return text_variant(state_.connect_request()); }
QVariant AppState::username_value() const { return text_variant(settings().username); }
QVariant AppState::language_value() const { return text_variant(settings().language); }
QVariant AppState::fixed_password_value() const { return text_variant(settings().fixed_password); }
QVariant AppState::computer_name_value() const { return text_variant(settings().computer_name); }
QVariantList AppState::local_book_value() const { return book_list(settings().local_book); }
QVariantList AppState::book_value() const { return book_list(state_.book()); }

QVariantList AppState::recent_value() const {
    QVariantList out;
    for (const auto& r : settings().recent)
        out.push_back(QVariantMap{{"target", QString::fromStdString(r.target)}, {"name", QString::fromStdString(r.name)}});
    return out;
}

// Times are given as milliseconds since the clock's epoch: 1.5 seconds after it becomes 1500.
// action is undefined in QML when a notice has none.
QVariantList AppState::notices_value() const {
    QVariantList out;
    for (const auto& n : notices_.items())
        out.push_back(QVariantMap{
            {"id", qint64(n.id)},
            {"kind", QString::fromStdString(n.kind)},
            {"title", QString::fromStdString(n.title)},
            {"body", QString::fromStdString(n.body)},
            {"link", QString::fromStdString(n.link)},
            {"created",
             qint64(std::chrono::duration_cast<std::chrono::milliseconds>(n.created.time_since_epoch()).count())},
            {"read", n.read},
            {"local", n.local},
            {"action", text_variant(n.action)},
        });
    return out;
}

// release stays undefined in QML until a release is known. newer depends on the version given to
// set_app_version.
QVariantMap AppState::updates_value() const {
    QVariant release;
    if (const auto& r = updates_.release()) {
        release = QVariantMap{{"version", text_variant(r->version)},
                              {"published", text_variant(r->published)},
                              {"notes", text_variant(r->notes)},
                              {"download", text_variant(r->download())}};
    }
    return {{"checking", updates_.checking()},
            {"release", release},
            {"error", text_variant(updates_.error())},
            {"newer", updates_.newer(app_version_)}};
}

// An unknown section name changes nothing, and a null sub means none.
void AppState::go(const QString& section, const QVariant& sub) {
    if (auto s = section_named(section)) state_.go(*s, text_of(sub));
}
void AppState::connectTo(const QString& partner_id) { state_.connect_to(partner_id.toStdString()); }
QVariant AppState::takeConnectRequest() { return text_variant(state_.take_connect_request()); }
void AppState::addRecent(const QString& target, const QString& name) {
    state_.add_recent(target.toStdString(), name.toStdString());
}
void AppState::removeRecent(const QString& target) { state_.remove_recent(target.toStdString()); }
// A name that is not a theme leaves the current one in place.
void AppState::setThemeMode(const QString& mode) {
    if (auto m = theme_named(mode)) state_.set_theme_mode(*m);
}
void AppState::setLanguage(const QVariant& code) { set_language(text_of(code)); }

// Applies only the keys that are present, all within one state_.update. Other keys are ignored.
void AppState::update(const QVariantMap& change) {
    state_.update([&](Settings& s) {
        if (change.contains("checkUpdates")) s.check_updates = change["checkUpdates"].toBool();
        if (change.contains("allowAtStart")) s.allow_at_start = change["allowAtStart"].toBool();
        // Here a missing key and a null value differ: without fixedPassword the password stays,
        // with fixedPassword set to null it is removed.
        if (change.contains("fixedPassword")) s.fixed_password = text_of(change["fixedPassword"]);
        if (change.contains("computerName")) s.computer_name = text_of(change["computerName"]);
    });
}

// null or undefined keeps the present permission; false withdraws it.
void AppState::startHost(const QVariant& allow) { start_host(flag_of(allow)); }

// As in the methods below, the Pending exists before the operation starts. The callback may run
// before this method returns, and finish then delays the signal until QML has connected.
QObject* AppState::setNotify(const QVariant& sessions, const QVariant& news, const QVariant& account) {
    auto* p = pending();
    set_notify(flag_of(sessions), flag_of(news), flag_of(account), plain_done(p));
    return p;
}

// The result is undefined when signed in, or else holds challenge and sent_to; the challenge goes
// back in through verify.
QObject* AppState::signIn(const QString& user, const QString& password) {
    auto* p = pending();
    sign_in(user.toStdString(), password.toStdString(), step_done(p));
    return p;
}

QObject* AppState::signUp(const QString& user, const QString& password) {
    auto* p = pending();
    sign_up(user.toStdString(), password.toStdString(), step_done(p));
    return p;
}

// The std::string arguments and the callback select the C++ overload, so this does not call
// itself.
QObject* AppState::verify(const QString& challenge, const QString& code) {
    auto* p = pending();
    verify(challenge.toStdString(), code.toStdString(), void_done(p));
    return p;
}

// finished reports an error only if the settings could not be saved; a failed logout at the server
// does not show.
QObject* AppState::signOut(bool tell_server) {
    auto* p = pending();
    sign_out(tell_server, void_done(p));
    return p;
}

// A null pin means that no fingerprint is set for the server.
QObject* AppState::useServer(const QString& address, const QVariant& pin) {
    auto* p = pending();
    use_server(address.toStdString(), text_of(pin), void_done(p));
    return p;
}

// Finishes after both steps, with the outcome of the switch and not of the sign-out.
QObject* AppState::forgetServer() {
    auto* p = pending();
    forget_server(void_done(p));
    return p;
}

// Signals no error even if the check failed; that one is found under error in updates_value.
QObject* AppState::checkForUpdate() {
    auto* p = pending();
    check_for_update(plain_done(p));
    return p;
}

QObject* AppState::refreshNotices() {
    auto* p = pending();
    refresh_notices(plain_done(p));
    return p;
}

// An id that cannot be read as a number becomes 0, as toLongLong returns 0 on failure.
QObject* AppState::markNoticesRead(const QVariantList& ids) {
    std::vector<std::int64_t> list;
    for (const auto& id : ids) list.push_back(id.toLongLong());
    auto* p = pending();
    mark_notices_read(list, plain_done(p));
    return p;
}

// The Pending carries only success or failure; the entries themselves are read through book_value.
QObject* AppState::loadBook() {
    auto* p = pending();
    load_book(void_done(p));
    return p;
}

QObject* AppState::bookAdd(const QString& partner_id, const QString& name) {
    auto* p = pending();
    book_add(partner_id.toStdString(), name.toStdString(), void_done(p));
    return p;
}

QObject* AppState::bookRemove(const QString& partner_id) {
    auto* p = pending();
    book_remove(partner_id.toStdString(), void_done(p));
    return p;
}

}  // namespace bv::app
