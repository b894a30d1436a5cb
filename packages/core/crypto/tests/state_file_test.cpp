/*
 * Exercises the state file functions against real files, each file test in its own temporary
 * folder. The first tests take reading, creating, replacing and locking one at a time and check
 * the returned error code or the names left in the folder as well as the content. The lock tests
 * run a second thread that has to wait, and the splitting and number tests are pure tables of
 * input and result. The last two tests fork processes: one kills a writer at varying moments, the
 * other lets several workers update the same stores and then checks that the totals add up.
 */
#include <bv/crypto/lockout.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/crypto/state_file.hpp>

#include "support/store_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bv::crypto;
using bv::crypto::testing::read_text;
using bv::crypto::testing::TempFolder;
using bv::crypto::testing::write_text;
using bv::base::as_bytes;

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. If stat fails, the test
// is marked failed and the zeroed struct yields inode 0.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

// Starts fn on a thread and reports whether it finished within a short
// while. Used only to show that a lock still blocks; the opposite outcome
// never depends on timing.
class Blocked {
public:
    template <typename F>
    explicit Blocked(F fn) : thread_([this, fn] {
                                 fn();
                                 done_ = true;
                             }) {}
    // Joins when finishes() was not called, since destroying a joinable std::thread ends the
    // program. This waits for fn, so whatever fn waits for must be released first.
    ~Blocked() {
        if (thread_.joinable()) thread_.join();
    }
    // A true result can also mean the thread was slow to start, but false proves that fn has
    // returned.
    bool still_waiting_after_a_while() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !done_;
    }
    // Joins without a time limit: if fn never returns, the test hangs here instead of failing.
    // Call it once, because a second join throws.
    bool finishes() {
        thread_.join();
        return done_;
    }

private:
    // Must stay declared before thread_. Members are initialised in declaration order, and the
    // thread may write this flag as soon as it starts.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

TEST(StateFile, MissingStoreReadsAsNothingAndEmptyFileAsEmpty) {
    TempFolder folder;
    auto missing = read_state_file(folder / "pins.txt");
    ASSERT_TRUE(missing);
    // The outer result tells success from failure, the inner optional tells a present store from a
    // missing one. A missing file is therefore a success without a value.
    EXPECT_FALSE(missing->has_value());

    write_text(folder / "pins.txt", "");
    auto empty = read_state_file(folder / "pins.txt");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->has_value());
    EXPECT_TRUE((*empty)->empty());
}

TEST(StateFile, CreateWritesPrivatelyAndNeverReplaces) {
    TempFolder folder;
    const auto store = folder / "identity.pk8";
    EXPECT_EQ(create_state_file(store, bv::base::as_bytes("one")), true);
    // The second call reports the existing store with false, and the content check below shows
    // that "one" survived.
    EXPECT_EQ(create_state_file(store, bv::base::as_bytes("two")), false);
    auto content = read_state_file(store);
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(bv::base::as_chars(**content), "one");
    struct stat info {};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    // The mask strips the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the store and no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(StateFile, ReadingAFolderIsAnErrorNotAMissingStore) {
    TempFolder folder;
    auto read = read_state_file(folder.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, std::errc::is_a_directory);
    EXPECT_EQ(read.error().display(), read.error().code.message());
}

TEST(StateFile, ReplaceCreatesAndReplacesLeavingNoTemporaryFile) {
    TempFolder folder;
    const auto store = folder / "lockout.txt";
    ASSERT_TRUE(replace_state_file(store, as_bytes("first\n")));
    EXPECT_EQ(read_text(store), "first\n");
    ASSERT_TRUE(replace_state_file(store, as_bytes("second, longer\n")));
    // Going from longer to empty content shows that no tail of the previous version remains.
    ASSERT_TRUE(replace_state_file(store, as_bytes("")));
    auto read = read_state_file(store);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_TRUE((*read)->empty());
    EXPECT_EQ(folder.names(), (std::set<std::string>{"lockout.txt"}));
}

TEST(StateFile, FailedReplaceLeavesTargetAndRemovesTemporaryFile) {
    TempFolder folder;
    // A folder with content cannot be renamed over.
    const auto store = folder / "pins.txt";
    std::filesystem::create_directory(store);
    // The inner file makes the folder non-empty and later serves as proof that the target was left
    // untouched.
    write_text(store / "inside", "kept");
    auto replaced = replace_state_file(store, as_bytes("new"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, std::errc::is_a_directory);
    EXPECT_EQ(read_text(store / "inside"), "kept");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"pins.txt"}));
}

TEST(StateFile, TemporaryFileThatCannotBeCreatedFailsTheReplace) {
    TempFolder folder;
    // The name itself fits, the temporary name next to it does not.
    const auto store = folder / std::string(240, 'n');
    // The suffix is a dot, the pid, a dot, 16 hex digits and ".tmp", at least 23 characters. With
    // the 240 of the name that makes 263 or more, over the usual limit of 255 bytes.
    auto replaced = replace_state_file(store, as_bytes("x"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, std::errc::filename_too_long);
    EXPECT_TRUE(folder.names().empty());
}

TEST(StateFile, TemporaryNameIsFileNamePidAndSixteenHexDigits) {
    const auto pid = std::to_string(::getpid());
    EXPECT_EQ(temporary_file_name("/data/pins.txt", 0x2a), "pins.txt." + pid + ".000000000000002a.tmp");
    EXPECT_EQ(temporary_file_name("lockout.txt", 0xfedcba9876543210), "lockout.txt." + pid + ".fedcba9876543210.tmp");
    // None of these paths ends in a usable file name: the first three have an empty one and the
    // last has "..". The fixed stem "state" takes its place.
    for (const char* no_name : {"", "/", "data/", "data/.."})
        EXPECT_EQ(temporary_file_name(no_name, 1), "state." + pid + ".0000000000000001.tmp") << no_name;
    // The byte 0xff never occurs in valid UTF-8, so this name falls back to "state" too.
    EXPECT_EQ(temporary_file_name("data/pins\xff.txt", 1), "state." + pid + ".0000000000000001.tmp");
}

// The fallback stem concerns only the temporary name; the store itself must end up under its own
// raw bytes.
TEST(StateFile, StoreWithNonUtf8NameIsReplacedInItsFolder) {
    TempFolder folder;
    const auto store = folder / "pins\xff\xfe.txt";
    ASSERT_TRUE(replace_state_file(store, as_bytes("content")));
    EXPECT_EQ(read_text(store), "content");
    EXPECT_EQ(folder.names().size(), 1u);
}

TEST(StateFile, LockFileStaysAfterTheGuardAndIsReused) {
    TempFolder folder;
    const auto store = folder / "pins.txt";
    EXPECT_EQ(lock_file_path(store), folder / "pins.txt.lock");
    ino_t first = 0;
    {
        auto lock = lock_state_file(store, LockMode::Exclusive);
        ASSERT_TRUE(lock);
        first = inode_of(lock_file_path(store));
    }
    ASSERT_TRUE(std::filesystem::exists(lock_file_path(store)));
    EXPECT_EQ(std::filesystem::file_size(lock_file_path(store)), 0u);
    auto again = lock_state_file(store, LockMode::Shared);
    ASSERT_TRUE(again);
    // The same inode proves that the file was reused, not recreated. If a guard deleted it, one
    // process could hold a lock on the old inode while another locks a new file of the same name,
    // and both would proceed.
    EXPECT_EQ(inode_of(lock_file_path(store)), first);
    EXPECT_EQ(folder.names(), (std::set<std::string>{"pins.txt.lock"}));
}

TEST(StateFile, LockInMissingFolderFails) {
    TempFolder folder;
    auto lock = lock_state_file(folder / "absent" / "pins.txt", LockMode::Shared);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, std::errc::no_such_file_or_directory);
}

TEST(StateFile, ExclusiveLockHoldsOffBothModesUntilReleased) {
    TempFolder folder;
    const auto store = folder / "pins.txt";
    for (auto waiting_mode : {LockMode::Exclusive, LockMode::Shared}) {
        auto held = lock_state_file(store, LockMode::Exclusive);
        ASSERT_TRUE(held);
        // Holder and waiter are threads of one process, so locks owned by the process, such as
        // classic fcntl record locks, would not make this thread wait. The lock it finally gets is
        // a temporary, released at the end of the statement.
        Blocked other([&] { ASSERT_TRUE(lock_state_file(store, waiting_mode)); });
        EXPECT_TRUE(other.still_waiting_after_a_while());
        held = std::unexpected(IoError{});  // drops the lock
        EXPECT_TRUE(other.finishes());
    }
}

TEST(StateFile, SharedLocksCoexistAndHoldOffAnExclusiveOne) {
    TempFolder folder;
    const auto store = folder / "pins.txt";
    auto first = lock_state_file(store, LockMode::Shared);
    ASSERT_TRUE(first);
    auto second = lock_state_file(store, LockMode::Shared);  // would wait forever if shared locks excluded
    ASSERT_TRUE(second);
    Blocked writer([&] { ASSERT_TRUE(lock_state_file(store, LockMode::Exclusive)); });
    EXPECT_TRUE(writer.still_waiting_after_a_while());
    first = std::unexpected(IoError{});
    // One of the two shared locks is still held, so releasing the first must not let the writer
    // in.
    EXPECT_TRUE(writer.still_waiting_after_a_while());
    second = std::unexpected(IoError{});
    EXPECT_TRUE(writer.finishes());
}

// A newline ends a line instead of separating two, so a final one adds no empty line. Just one
// carriage return directly before a newline is dropped: "a\r\r\n" keeps one, and "a\r" without a
// newline keeps its own. Empty text has no lines, yet as fields it is one empty field.
TEST(StateFile, LineAndFieldSplitting) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_state_lines(""), Lines{});
    EXPECT_EQ(split_state_lines("a\nb"), (Lines{"a", "b"}));
    EXPECT_EQ(split_state_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
    EXPECT_EQ(split_state_lines("a\n\n"), (Lines{"a", ""}));
    EXPECT_EQ(split_state_lines("a\r\r\n"), (Lines{"a\r"}));
    EXPECT_EQ(split_state_lines("a\r"), (Lines{"a\r"}));
    EXPECT_EQ(split_fields("p  x"), (Lines{"p", "", "x"}));
    EXPECT_EQ(split_fields(""), (Lines{""}));
    EXPECT_EQ(split_fields("1,,2", ','), (Lines{"1", "", "2"}));
}

// Accepted are digits with at most one leading plus, leading zeros included, up to and including
// max. The whole text must match, so blanks and trailing letters fail. 18446744073709551616 is one
// above the 64-bit range and must be refused, not wrapped to 0.
TEST(StateFile, DecimalNumbers) {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 10, 0},
        {"+7", 10, 7},
        {"007", 10, 7},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967295u, std::nullopt},
        {"18446744073709551615", u64_max, u64_max},
        {"18446744073709551616", u64_max, std::nullopt},
        {"", 10, std::nullopt},
        {"+", 10, std::nullopt},
        {"-", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {"++1", 10, std::nullopt},
        {"+-1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"1a", 10, std::nullopt},
        {"0x1", 10, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << '"' << c.text << '"';
}

namespace {

// The content of version n of the kill test: large enough that a write
// takes many system calls, and different in every byte position.
std::string version_text(std::uint64_t n) {
    std::string text = "version " + std::to_string(n) + "\n";
    text.reserve(text.size() + (1u << 20));
    // Seeding with n makes the text depend on the number alone. The standard fixes this
    // generator's output, so the checking process can rebuild what the killed one was writing.
    std::mt19937_64 generator(n);
    while (text.size() < (1u << 20)) text += char('a' + generator() % 26);
    return text;
}

// Reads the version number from the first line, rebuilds that version in full and compares, so a
// mix of two versions or a cut-off text shows up. An ASSERT here leaves only this helper, not the
// calling test.
void expect_whole_version(const std::filesystem::path& store, std::uint64_t latest) {
    const auto text = read_text(store);
    const auto end = text.find('\n');
    ASSERT_TRUE(text.starts_with("version ") && end != std::string::npos) << text.substr(0, 40);
    // "version " is 8 characters long. For "version 42\n" the newline is at 10, so two characters
    // from position 8 give "42".
    const auto n = std::stoull(text.substr(8, end - 8));
    EXPECT_LE(n, latest);
    // EXPECT_TRUE keeps a failure from printing two texts of a megabyte each.
    EXPECT_TRUE(text == version_text(n)) << "torn content of version " << n;
}

}  // namespace

TEST(StateFile, KilledWriterLeavesAWholeOldOrNewStore) {
    TempFolder folder;
    const auto store = folder / "lockout.txt";
    // Version 0 is in place before any child starts, so there is a whole store to find even if the
    // child dies before its first replace.
    ASSERT_TRUE(replace_state_file(store, as_bytes(version_text(0))));
    std::mt19937 random(12345);
    std::uint64_t first = 1;
    // Rounds start at versions 1, 1001, 2001 and so on. The upper bound of first + 999 relies on a
    // child finishing at most 1000 versions before it is killed. There is no lower bound, as the
    // store may still hold a version from an earlier round.
    for (int round = 0; round < 20; ++round, first += 1000) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop except by the kill or by _exit, so it cannot run on
            // into the parent's test code.
            for (std::uint64_t n = first;; ++n) {
                if (!replace_state_file(store, as_bytes(version_text(n)))) ::_exit(1);
            }
        }
        // Waits 5 to 64 milliseconds, so that the kill lands at different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A failed replace makes the child exit with 1, which is caught here and not mistaken for
        // a kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
        expect_whole_version(store, first + 999);
    }
}

TEST(StateFile, ConcurrentProcessesLoseNoUpdate) {
    constexpr int workers = 4;
    constexpr int cycles = 200;
    TempFolder folder;
    const std::string tool = BV_BINARY_DIR "/packages/core/crypto/bv_crypto_store_stress";
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto number = std::to_string(w);
            const auto count = std::to_string(cycles);
            ::execl(tool.c_str(), tool.c_str(), folder.path().c_str(), number.c_str(), count.c_str(), nullptr);
            ::_exit(127);
        }
        children.push_back(child);
    }
    // Waiting starts only after all workers are forked, so they can overlap. A tool that could not
    // be started shows up here as status 127.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }

    auto pins = parse_pins(read_text(folder / "pins.txt"));
    ASSERT_TRUE(pins) << pins.error().display();
    auto counter = [&](const PinKey& key) { return bv::base::get_be<std::uint64_t>(pins->at(key)); };
    // One entry shared by all workers and one for each of them, 5 in total.
    EXPECT_EQ(pins->size(), std::size_t(workers + 1));
    // With 4 workers and 200 cycles the shared counter must read 800. Two workers that read the
    // same old value would lose an increment and leave it lower.
    EXPECT_EQ(counter(PinKey::address("shared")), std::uint64_t(workers * cycles));
    // Worker numbers start at 0 but their keys at 1, hence w + 1 here and for the lockout keys
    // below.
    for (std::uint32_t w = 0; w < workers; ++w) EXPECT_EQ(counter(PinKey::partner(w + 1)), std::uint64_t(cycles));

    auto records = parse_lockout_store(read_text(folder / "lockout.txt"));
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), std::size_t(workers + 1));
    // All workers add to this one record, so a lost update would leave fewer than 800 attempts.
    EXPECT_EQ(records->at(LockoutKey::unknown()).attempts.size(), std::size_t(workers * cycles));
    for (int w = 0; w < workers; ++w) {
        const auto& record = records->at(LockoutKey::known(bv::crypto::testing::key_of(std::uint8_t(w + 1))));
        EXPECT_EQ(record.attempts.size(), std::size_t(cycles));
        EXPECT_TRUE(std::ranges::is_sorted(record.attempts));  // one worker's attempts in its order
    }
    // Only the stores and their lock files: no temporary file survives.
    EXPECT_EQ(folder.names(),
              (std::set<std::string>{"pins.txt", "pins.txt.lock", "lockout.txt", "lockout.txt.lock"}));
}
