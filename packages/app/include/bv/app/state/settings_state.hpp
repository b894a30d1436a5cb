#pragma once
// The part of the application's state object that needs neither the core
// library nor a server: the page shown, the connect request and the
// settings with their operations. It lives on the user-interface thread;
// every operation sets its fields, notifies the listeners once and then,
// when it changed a setting, saves the whole document through `Save`.
// Hosting, controller sessions, the server clients, notices and updates
// are added by the state object that holds this.

#include <bv/app/server/web.hpp>
#include <bv/app/state/settings.hpp>
#include <bv/app/texts.hpp>

#include <functional>
#include <optional>
#include <string>

namespace bv::app {

enum class Section { remote, account, settings, help };

class SettingsState : public Listeners {
public:
    // Given the settings as they are to be saved (the caller seals and writes).
    using Save = std::function<void(const Settings&)>;

    SettingsState(LinkService link, Save save);

    const LinkService& link() const { return link_; }
    const Settings& settings() const { return settings_; }
    Section section() const { return section_; }
    const std::optional<std::string>& sub() const { return sub_; }
    const std::vector<BookEntry>& book() const { return book_; }
    bool book_is_local() const { return book_is_local_; }
    bool on_link_service() const { return link_.is(settings_.server.address); }
    // A token without a user name counts as signed out.
    bool signed_in() const { return settings_.server.token && settings_.username; }
    // The token for the maker's web API: only a signed-in account of the link service has one.
    std::optional<std::string> web_token() const;
    // The language whose texts to show: the chosen one, else the system's.
    std::string text_language() const;

    // The settings read from the file (nothing is saved).
    void loaded(Settings settings);
    // Runs `change` on the settings, notifies, saves.
    void update(const std::function<void(Settings&)>& change);

    void go(Section section, std::optional<std::string> sub = std::nullopt);
    void connect_to(std::string partner_id);
    std::optional<std::string> take_connect_request();
    const std::optional<std::string>& connect_request() const { return connect_request_; }

    void add_recent(std::string target, std::string name);
    void remove_recent(std::string_view target);
    void set_theme_mode(ThemeMode mode);
    // The caller loads the texts of text_language() before this notifies.
    void set_language(std::optional<std::string> code, const std::function<void()>& load_texts = {});
    void set_notify(std::optional<bool> sessions, std::optional<bool> news, std::optional<bool> account);

    // The local book shown in place of a server's (none signed in, or a
    // server without address books).
    void show_local_book();
    // A server's book shown.
    void show_server_book(std::vector<BookEntry> book);
    // Only while the local book is shown; false changes nothing.
    bool book_add_local(std::string_view partner_id, std::string name, std::int64_t now_ms);
    bool book_remove_local(std::string_view partner_id);

    // The account's fields after a sign-in (the user name masked on the
    // link service), and cleared after a sign-out with an empty shown book.
    void signed_in_as(const Session& session);
    void signed_out();
    // Another server, without a token or a user.
    void use_server(std::string address, std::optional<std::string> pin);

    // The computer name given to the core: the trimmed name, else `host_name`.
    std::string shown_name(std::string_view host_name) const;

private:
    void changed();  // notify, then save

    LinkService link_;
    Save save_;
    Settings settings_;
    Section section_ = Section::remote;
    std::optional<std::string> sub_;
    std::optional<std::string> connect_request_;
    std::vector<BookEntry> book_;
    bool book_is_local_ = false;
};

}  // namespace bv::app
