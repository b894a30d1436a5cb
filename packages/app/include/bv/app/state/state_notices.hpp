#pragma once
// The notices the application adds itself: one for a newer release (once
// per version in a run), and one for each controller that connects to or
// leaves this computer, when the user wants those.

#include <bv/app/server/web.hpp>
#include <bv/app/state/settings.hpp>

namespace bv::app {

// After a release check: the update notice of a release newer than
// `app_version`, keyed "update-<version>" so that it comes once.
void add_update_notice(const Updates& updates, std::string_view app_version, Notices& notices, const Texts& texts);

// A host's "session" event ({"state", "name", "address", "text"}) as a
// notice that leads to the remote page; nothing when the settings turn
// session notices off.
void add_session_notice(const Json& event, const Settings& settings, Notices& notices, const Texts& texts);

// The web API's notices the settings ask for: news while news notices are
// on, every other kind while account notices are.
std::vector<Notice> wanted_notices(std::vector<Notice> notices, const Settings& settings);

// Of the notices marked read, those the web API knows (local ones have
// negative ids).
std::vector<std::int64_t> web_notice_ids(const std::vector<std::int64_t>& ids);

}  // namespace bv::app
