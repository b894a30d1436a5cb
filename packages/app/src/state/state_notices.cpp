/*
 * Turns update and session events into local notices, and filters notices by the user's settings.
 * The functions keep no state: what they add goes into the Notices passed in, which also drops
 * repeated keys.
 */
#include <bv/app/state/state_notices.hpp>

#include <algorithm>
#include <iterator>

namespace bv::app {

namespace {

// A missing value and one that isn't text both give an empty string, so an incomplete event still
// makes a notice.
std::string text_of(const Json& event, std::string_view key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void add_update_notice(const Updates& updates, std::string_view app_version, Notices& notices, const Texts& texts) {
    if (!updates.release() || !updates.newer(app_version)) return;
    // newer() has just confirmed that a version is present, so it can be read directly.
    const std::string version = *updates.release()->version;
    // The key holds the version, so repeated checks that find the same release add one notice, and
    // a later release adds its own.
    notices.add_local(texts.t("notice.update", {{"version", version}}), texts.t("notice.updateBody"), "update",
                      "update-" + version);
}

void add_session_notice(const Json& event, const Settings& settings, Notices& notices, const Texts& texts) {
    if (!settings.notify_sessions || !event.is_object()) return;
    const std::string name = text_of(event, "name");
    const std::string address = text_of(event, "address");
    const std::string shown = name.empty() ? address : name;
    // Any state other than "open", a missing one included, is reported as an ended session.
    if (text_of(event, "state") == "open") {
        notices.add_local(texts.t("notice.sessionOpen", {{"name", shown}}), address, "remote");
    } else {
        notices.add_local(texts.t("notice.sessionEnded"), text_of(event, "text"), "remote");
    }
}

// Kind "news" follows notify_news; every other kind follows notify_account.
std::vector<Notice> wanted_notices(std::vector<Notice> notices, const Settings& settings) {
    std::erase_if(notices, [&](const Notice& n) { return !(n.kind == "news" ? settings.notify_news : settings.notify_account); });
    return notices;
}

std::vector<std::int64_t> web_notice_ids(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    std::ranges::copy_if(ids, std::back_inserter(out), [](std::int64_t id) { return id >= 0; });
    return out;
}

}  // namespace bv::app
