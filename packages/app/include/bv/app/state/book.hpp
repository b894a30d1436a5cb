#pragma once
// The address book shown by the account view: the signed-in account's book
// at the server, or the local book of the settings file when no account is
// signed in or the server keeps no books. A reply touches `state` only
// while `alive` (its owner's token) is held and true; after that it is
// dropped, `done` included.

#include <bv/app/server/server_api.hpp>
#include <bv/app/state/settings_state.hpp>

#include <memory>

namespace bv::app {

// Shows the server's book, or the local one without an account or when the
// server answers 404; any other failure leaves the shown book as it was and
// goes to `done`. A reply that comes after the account changed is dropped.
void load_book(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive, Done<void> done);

// Adds or renames an entry (the identifier's spaces removed): in the local
// book while it is shown, else at the server and then the book loaded again.
void book_add(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive, std::string partner_id,
              std::string name, Done<void> done);
void book_remove(std::shared_ptr<ServerApi> api, SettingsState& state, std::weak_ptr<bool> alive,
                 std::string partner_id, Done<void> done);

}  // namespace bv::app
