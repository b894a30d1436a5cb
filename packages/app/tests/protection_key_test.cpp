// The protection key of the settings' sealed values: in a real Secret
// Service (gnome-keyring on a session bus of the test's own), or without a
// bus in a key file, with the settings tool as the application.
#include <bv/app/state/settings_file.hpp>

#include <bv/app/state/protection_key.hpp>

#include "child_run.hpp"
#include "qt_wait.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

namespace bv::app {
namespace {

namespace fs = std::filesystem;
using testing::Environment;

using testing::TempDir;

// Runs the settings tool as a child process several times over the same files and judges the
// sealing from outside. The JSON it prints tells where the key came from and which values came
// back, and the settings file is searched for the plain values. Since a run is a new process,
// whatever it reads back must have outlived the one before. Without a session bus the key goes to
// a file; behind the Keyring prefix it comes from the Secret Service. Two tests take another way:
// one kills the tool while it creates a key file, and one loads a key inside the test process.
const std::string token = "tok-3f9a1c";
const std::string password = "pw-77b2e0";

// Gives the nine permission bits without the file type. A file that cannot be examined gives 0,
// which fails a comparison with 0600.
unsigned mode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// An unreadable file counts as empty and gives false. The later runs that read the values back are
// what shows the file was really written.
bool holds(const fs::path& file, const std::string& text) {
    return read_settings_file(file).value_or("").find(text) != std::string::npos;
}

// What the tool read, run with `prefix` before it (a bus session, say).
nlohmann::json run_secrets(const std::vector<std::string>& prefix, const fs::path& app, const fs::path& key,
                           const Environment& env, bool give_values) {
    auto args = prefix;
    // The tool and its arguments go after the prefix, because the prefix ends in a shell that runs
    // whatever follows it.
    for (std::string a : {testing::settings_child(), std::string("secrets"), app.string(), key.string()}) args.push_back(a);
    // Without the two values the tool works from what the settings file already holds.
    if (give_values) {
        args.push_back(token);
        args.push_back(password);
    }
    const auto result = testing::run_child(args, env);
    EXPECT_EQ(result.status, 0) << result.out;
    // With exceptions turned off, output that is not JSON becomes a discarded value instead of a
    // throw from the parser.
    return nlohmann::json::parse(result.out, nullptr, false);
}

TEST(ProtectionKey, WithoutABusTheKeyFileIsPrivateAndRemovingItLosesOnlyTheTwoValues) {
    TempDir dir;
    const auto app = dir.path / "app.json";
    const auto key = dir.path / "data" / "belvantor" / "settings.key";
    const Environment env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};

    auto first = run_secrets({}, app, key, env, true);
    EXPECT_EQ(first["from"], "key_file");
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_FALSE(holds(app, token));
    EXPECT_FALSE(holds(app, password));

    auto second = run_secrets({}, app, key, env, false);
    EXPECT_EQ(second["token"], token);
    EXPECT_EQ(second["fixed_password"], password);
    EXPECT_EQ(second["computer_name"], "Desk");

    // The sealed values cannot be opened without their key and come back null. The computer name
    // is not sealed and is still read.
    fs::remove(key);
    auto third = run_secrets({}, app, key, env, false);
    EXPECT_TRUE(third["token"].is_null());
    EXPECT_TRUE(third["fixed_password"].is_null());
    EXPECT_EQ(third["computer_name"], "Desk");
}

TEST(ProtectionKey, AKeyFileKilledDuringItsCreationIsAbsentOrWhole) {
    TempDir dir;
    const auto key = dir.path / "settings.key";
    // How long a whole run takes, to kill within it.
    const auto start = std::chrono::steady_clock::now();
    // This timed run includes starting the process, as the runs that are killed do too.
    ASSERT_EQ(testing::run_child({testing::settings_child(), "key", key.string()}).status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // The fixed seed repeats the same series of random draws, though the delays still scale with
    // the measured time.
    std::mt19937 random(777);
    int absent = 0, present = 0;
    for (int round = 0; round < 50; ++round) {
        // The file has to go before each round, or a key left by an earlier round would pass for
        // one made in this round.
        fs::remove(key);
        const pid_t pid = testing::start_child({testing::settings_child(), "key", key.string()});
        ASSERT_GT(pid, 0);
        // The delay runs from 0 to 1.2 times a whole run. If that took 10000 microseconds, the
        // kill comes after 0 to 12000, so it can fall before, during or after the creation of the
        // key.
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, whole.count() * 12 / 10)(random)));
        testing::kill_child(pid);
        if (!fs::exists(key)) {
            ++absent;
            continue;
        }
        ++present;
        // A file that exists must be complete, with its final size and mode; a key written in
        // place could be caught short here.
        EXPECT_EQ(fs::file_size(key), 32u) << "round " << round;
        EXPECT_EQ(mode_of(key), 0600u) << "round " << round;
    }
    // The two counts are recorded and not checked, since the machine's timing decides them.
    RecordProperty("absent", absent);
    RecordProperty("present", present);
    // A run that was not killed reads the key it left.
    const auto a = testing::run_child({testing::settings_child(), "key", key.string()});
    const auto b = testing::run_child({testing::settings_child(), "key", key.string()});
    // Equal output means the second run read the stored key and did not make a new one. This holds
    // even if the last round left no file, as the first of the two runs then creates it.
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out.size(), 65u);
}

TEST(ProtectionKey, LoadedInTheBackgroundTheAnswerComesOnTheCallersLoop) {
    // Qt needs its application object before an event loop can run.
    testing::qt_app();
    TempDir dir;
    const auto file = dir.path / "settings.key";
    std::optional<LoadedKey> loaded;
    bool called = false;
    QEventLoop loop;
    // The callback writes to locals by reference, which works because exec returns only after the
    // callback has called quit.
    load_protection_key_in_background({file, false}, [&](std::optional<LoadedKey> key) {
        called = true;
        loaded = std::move(key);
        loop.quit();
    });
    // A quit before exec would have no effect, and exec would then wait on.
    EXPECT_FALSE(called);  // not before the loop runs
    loop.exec();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->from, LoadedKey::From::key_file);
    // Reading the file directly must give the same bytes, so the key delivered to the callback is
    // the one that was stored.
    const auto again = key_file_key(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, loaded->key.bytes);
}

// A session bus of its own with gnome-keyring's Secret Service, unlocked
// with a test password; its keyrings live in the test's folder.
struct Keyring {
    TempDir dir;
    Environment env;
    Keyring() {
        fs::create_directories(dir.path / "run");
        // The base directory rules require the runtime folder to be accessible to its owner alone.
        fs::permissions(dir.path / "run", fs::perms::owner_all);
        // All folders point into the test's own, so the user's keyrings are not touched. The
        // inherited bus address is removed, and dbus-run-session provides a new one.
        env = {{"XDG_DATA_HOME", (dir.path / "data").string()},
               {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
               {"HOME", (dir.path / "home").string()},
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    }
    std::vector<std::string> prefix() const {
        // dbus-run-session keeps its bus for as long as the shell's command runs. printf adds no
        // line end, which would otherwise become part of the password, and && starts the tool only
        // if the daemon command succeeded. The last "sh" fills $0, so the first argument added
        // later becomes $1 and "$@" is the whole command.
        return {"dbus-run-session", "--", "sh", "-c",
                "printf %s keyring-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                "&& exec \"$@\"",
                "sh"};
    }
};

TEST(ProtectionKey, WithTheSecretServiceNeitherValueIsInTheFileAndBothSurviveARestart) {
    Keyring keyring;
    const auto app = keyring.dir.path / "app.json";
    const auto key = keyring.dir.path / "data" / "belvantor" / "settings.key";

    auto first = run_secrets(keyring.prefix(), app, key, keyring.env, true);
    EXPECT_EQ(first["from"], "secret_service");
    EXPECT_FALSE(holds(app, token));
    EXPECT_FALSE(holds(app, password));
    // Finding the name in plain text shows that the file was written, which the two checks above
    // cannot show alone.
    EXPECT_TRUE(holds(app, "Desk"));
    EXPECT_FALSE(fs::exists(key));  // the key lives in the keyring

    // A new session, the daemon started again over the same keyrings.
    auto second = run_secrets(keyring.prefix(), app, key, keyring.env, false);
    EXPECT_EQ(second["from"], "secret_service");
    EXPECT_EQ(second["token"], token);
    EXPECT_EQ(second["fixed_password"], password);
}

TEST(ProtectionKey, APlainFileComesBackSealedAfterTheNextSave) {
    Keyring keyring;
    const auto app = keyring.dir.path / "app.json";
    const auto key = keyring.dir.path / "data" / "belvantor" / "settings.key";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(app) << R"({"server":"org.test","pin":"ab","token":")" << token << R"(","fixed_password":")"
                       << password << R"(","computer_name":"Old"})";

    auto first = run_secrets(keyring.prefix(), app, key, keyring.env, false);
    EXPECT_EQ(first["token"], token);
    EXPECT_EQ(first["fixed_password"], password);
    // The run was given no values, yet the plain ones are gone from the file: it read them and
    // saved them sealed.
    EXPECT_FALSE(holds(app, token));
    EXPECT_FALSE(holds(app, password));

    // This run can get the values only by opening the sealed ones.
    auto second = run_secrets(keyring.prefix(), app, key, keyring.env, false);
    EXPECT_EQ(second["token"], token);
    EXPECT_EQ(second["fixed_password"], password);
    EXPECT_EQ(second["computer_name"], "Old");
}

}  // namespace
}  // namespace bv::app
