// The settings opened at start and saved after each change, end to end
// through the key file and the settings file.
#include <bv/app/state/settings_store.hpp>

#include "child_run.hpp"
#include "qt_wait.hpp"

#include <gtest/gtest.h>

#include <QEventLoop>

namespace bv::app {
namespace {

const LinkService link{"link.test", 443};

// Turns the asynchronous open into a plain call by running an event loop until the callback has
// stored its result. The final dereference relies on the loop ending only through that callback.
StoredSettings opened(const std::filesystem::path& file, const KeyPlaces& places) {
    std::optional<StoredSettings> out;
    QEventLoop loop;
    open_settings(file, places, link, [&](StoredSettings s) {
        out = std::move(s);
        loop.quit();
    });
    loop.exec();
    return std::move(*out);
}

TEST(SettingsStore, ChangesSavedAreWhatTheNextStartReads) {
    testing::qt_app();
    testing::TempDir dir;
    const auto file = dir.path / "app.json";
    const KeyPlaces places{dir.path / "settings.key", false};

    // Nothing exists in the folder yet, so this open yields the initial settings and also a key,
    // which the saver below needs.
    auto first = opened(file, places);
    EXPECT_EQ(first.settings, Settings::initial(link));  // no file yet
    ASSERT_TRUE(first.key);
    {
        auto writer = std::make_shared<SettingsFile>(file);
        SettingsState state(link, settings_saver(writer, first.key->key));
        // The state takes over the opened settings before any change, because every later save
        // writes the whole settings.
        state.loaded(first.settings);
        state.use_server("org.test", "ab");
        state.signed_in_as({"the-token", "bob", false});
        state.update([](Settings& s) { s.fixed_password = "fixed-pw"; });
        state.add_recent("123456789", "Office");
    }  // the writer finishes its saves
    const auto text = read_settings_file(file).value_or("");
    EXPECT_EQ(text.find("the-token"), std::string::npos);
    EXPECT_EQ(text.find("fixed-pw"), std::string::npos);

    // The same key places are needed here: under another key the token and the fixed password
    // would read as absent.
    auto second = opened(file, places);
    EXPECT_EQ(second.settings.server, (ServerChoice{"org.test", "ab", "the-token"}));
    EXPECT_EQ(second.settings.username, "bob");
    EXPECT_EQ(second.settings.fixed_password, "fixed-pw");
    EXPECT_EQ(second.settings.recent, (std::vector<Recent>{{"123456789", "Office"}}));
}

}  // namespace
}  // namespace bv::app
