// The settings file on disk: saves that overlap, in one process and in a
// child killed at random points, leave one whole document.
#include <bv/app/state/settings.hpp>
#include <bv/app/state/settings_file.hpp>

#include "child_run.hpp"
#include "qt_wait.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QEventLoop>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

namespace bv::app {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

const LinkService link{"link.test", 443};

// Builds a document that differs from its siblings only in computer_name, so comparing the file
// with named(199) tells exactly which save was the last one kept.
std::string named(int i) {
    Settings s = Settings::initial(link);
    s.computer_name = "n" + std::to_string(i);
    return write_settings(s, nullptr);
}

TEST(SettingsFile, TheLastOfManyOverlappingSavesIsTheOneLeftAndEveryCallerHears) {
    testing::qt_app();
    TempDir dir;
    const auto file = dir.path / "deeper" / "app.json";
    int heard = 0;
    {
        // The inner scope destroys the SettingsFile before the count and the folder are checked,
        // so the checks after it see the final state.
        SettingsFile settings(file);
        QEventLoop loop;
        for (int i = 0; i < 200; ++i)
            settings.save(named(i), [&](std::optional<std::string> error) {
                // The streamed message is evaluated only when the expectation fails, so *error is
                // not read from an empty optional.
                EXPECT_FALSE(error) << *error;
                // The callbacks have to arrive while exec() runs: a quit() before exec() has no
                // effect, and the loop would then wait forever.
                if (++heard == 200) loop.quit();
            });
        loop.exec();
        EXPECT_EQ(settings.read(), named(199));
    }
    EXPECT_EQ(heard, 200);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the document is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(SettingsFile, AFailedSaveReportsTheFileError) {
    testing::qt_app();
    TempDir dir;
    const auto blocker = dir.path / "file";
    std::ofstream(blocker) << "x";
    SettingsFile settings(blocker / "app.json");  // its folder cannot be made
    // Two layers keep two answers apart: the outer optional tells whether the callback ran, the
    // inner one whether it brought an error.
    std::optional<std::optional<std::string>> outcome;
    QEventLoop loop;
    settings.save(named(1), [&](std::optional<std::string> error) {
        outcome = error;
        loop.quit();
    });
    loop.exec();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_NE((*outcome)->find("Cannot"), std::string::npos);
    EXPECT_EQ(read_settings_file(dir.path / "missing.json"), std::nullopt);
}

TEST(SettingsFile, AChildKilledAtRandomPointsAlwaysLeavesOneWholeDocument) {
    TempDir dir;
    const auto file = (dir.path / "app.json").string();
    const std::vector<std::string> child = {testing::settings_child(), "saves", file, "200"};
    // One whole run, to know how long it takes and to leave a first document.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(testing::run_child(child).status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = testing::start_child(child);
        ASSERT_GT(pid, 0);
        // The delay is drawn from zero to the length of the whole run, so a kill can fall before
        // the first save, inside one or near the end. The seed is fixed, but the delays still vary
        // with the measured time.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, whole.count())(random)));
        testing::kill_child(pid);
        const auto text = read_settings_file(file);
        // The complete first run left a document, so a file that cannot be read here means a
        // killed save lost it.
        ASSERT_TRUE(text) << "round " << round;
        // With exceptions off, text cut short parses to a discarded value, which is not an object,
        // so the next assertion reports the round and size.
        const auto json = nlohmann::ordered_json::parse(*text, nullptr, false);
        ASSERT_TRUE(json.is_object()) << "round " << round << ": " << text->size() << " bytes";
        EXPECT_EQ(json.size(), 16u);
        EXPECT_TRUE(json["computer_name"].is_string());
        EXPECT_EQ(json["recent"].size(), 400u);
    }
}

}  // namespace
}  // namespace bv::app
