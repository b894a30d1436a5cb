/*
 * Holds the live settings and the passing screen state around them: the open section, a waiting
 * connect request and the address book on show. Changes to stored settings end in changed(), which
 * notifies listeners and then saves; changes to screen state only notify. The book on show is
 * either a copy of the local book or the server's, and book_is_local_ says which.
 */
#include <bv/app/state/settings_state.hpp>

#include "../trim.hpp"

namespace bv::app {

// The initial settings are built from link_, not link, which has been moved from by then; link_
// must therefore be declared before settings_.
SettingsState::SettingsState(LinkService link, Save save)
    : link_(std::move(link)), save_(std::move(save)), settings_(Settings::initial(link_)) {}

// Gives the token only while the link service is the server in use, so a token of another server
// isn't handed out as one for the web.
std::optional<std::string> SettingsState::web_token() const {
    if (!signed_in() || !on_link_service()) return std::nullopt;
    return settings_.server.token;
}

std::string SettingsState::text_language() const { return settings_.language.value_or(system_language()); }

// Notifies but doesn't save, since these settings have just come from storage.
void SettingsState::loaded(Settings settings) {
    settings_ = std::move(settings);
    notify();
}

void SettingsState::changed() {
    notify();
    if (save_) save_(settings_);
}

// Several fields changed in one call cause a single notification and a single save.
void SettingsState::update(const std::function<void(Settings&)>& change) {
    change(settings_);
    changed();
}

void SettingsState::go(Section section, std::optional<std::string> sub) {
    section_ = section;
    sub_ = std::move(sub);
    notify();
}

// The request is stored before notify(), so a listener can fetch it with take_connect_request() at
// once.
void SettingsState::connect_to(std::string partner_id) {
    connect_request_ = std::move(partner_id);
    section_ = Section::remote;
    notify();
}

// Hands the request over once; a second call gets nullopt until connect_to() is called again.
std::optional<std::string> SettingsState::take_connect_request() { return std::exchange(connect_request_, {}); }

void SettingsState::add_recent(std::string target, std::string name) {
    settings_.recent = bv::app::add_recent(settings_.recent, std::move(target), std::move(name));
    changed();
}

void SettingsState::remove_recent(std::string_view target) {
    settings_.recent = bv::app::remove_recent(settings_.recent, target);
    changed();
}

void SettingsState::set_theme_mode(ThemeMode mode) {
    settings_.theme = mode;
    changed();
}

// The texts are loaded between setting the language and notifying, so listeners redraw with the
// new ones.
void SettingsState::set_language(std::optional<std::string> code, const std::function<void()>& load_texts) {
    settings_.language = std::move(code);
    if (load_texts) load_texts();
    changed();
}

// An empty argument leaves its switch as it is.
void SettingsState::set_notify(std::optional<bool> sessions, std::optional<bool> news, std::optional<bool> account) {
    update([&](Settings& s) {
        if (sessions) s.notify_sessions = *sessions;
        if (news) s.notify_news = *news;
        if (account) s.notify_account = *account;
    });
}

void SettingsState::show_local_book() {
    book_ = settings_.local_book;
    book_is_local_ = true;
    notify();
}

void SettingsState::show_server_book(std::vector<BookEntry> book) {
    book_ = std::move(book);
    book_is_local_ = false;
    notify();
}

// Returns false and changes nothing while the server's book is on show. Otherwise the stored book
// is changed first and then copied to the one on show, to keep both equal.
bool SettingsState::book_add_local(std::string_view partner_id, std::string name, std::int64_t now_ms) {
    if (!book_is_local_) return false;
    settings_.local_book = bv::app::book_add_local(settings_.local_book, partner_id, std::move(name), now_ms);
    book_ = settings_.local_book;
    changed();
    return true;
}

bool SettingsState::book_remove_local(std::string_view partner_id) {
    if (!book_is_local_) return false;
    settings_.local_book = bv::app::book_remove_local(settings_.local_book, partner_id);
    book_ = settings_.local_book;
    changed();
    return true;
}

// On the link service the name is masked before it is stored, so the full form reaches neither the
// settings nor the save.
void SettingsState::signed_in_as(const Session& session) {
    settings_.server.token = session.token;
    settings_.username = on_link_service() ? mask_email(session.username) : session.username;
    settings_.admin = session.admin;
    changed();
}

// Address and pin stay, so the next sign-in goes to the same server.
void SettingsState::signed_out() {
    settings_.server.token.reset();
    settings_.username.reset();
    settings_.admin = false;
    book_.clear();
    changed();
}

// Token, user name and admin right belong to the server being left, so none is carried over to the
// new one.
void SettingsState::use_server(std::string address, std::optional<std::string> pin) {
    settings_.server = {std::move(address), std::move(pin), std::nullopt};
    settings_.username.reset();
    settings_.admin = false;
    changed();
}

// A computer name that is unset or blank after trimming gives way to the host name.
std::string SettingsState::shown_name(std::string_view host_name) const {
    const auto name = settings_.computer_name ? detail::trim(*settings_.computer_name) : std::string_view{};
    return std::string(name.empty() ? host_name : name);
}

}  // namespace bv::app
