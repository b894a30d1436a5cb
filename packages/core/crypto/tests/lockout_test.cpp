/*
 * Drives the lockout store with hand-picked times and compares refusals, parsed records and the
 * exact text of the file. Beginning an attempt writes its time to the store and hands out a guard;
 * success removes the key's line, while failure, or destroying the guard, leaves the time counted
 * and frees the key. Counts and locks live in the file, whereas the marks for attempts in flight
 * belong to one Lockout object, so a second object on the same path shares only the former.
 * Separate tests check the text format and the pure decision rule without a folder.
 */
#include <bv/crypto/lockout.hpp>

#include "support/store_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

using namespace bv::crypto;
using bv::crypto::testing::key_of;
using bv::crypto::testing::read_text;
using bv::crypto::testing::TempFolder;
using bv::crypto::testing::write_text;

namespace {

// Times are passed in as plain seconds, so a test can jump over a whole lock without sleeping. The
// value is large enough that t0 - 300 does not wrap below zero.
constexpr std::uint64_t t0 = 1'700'000'000;
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();

const std::string header = "belvantor-lockout v1\n";
// The hex spelling of key_of(0xaa): 32 bytes give 64 digits. Lower case matters, since this is
// compared with written files.
const std::string hex_a = std::string(64, 'a');

// `seconds` is the time left until the lock ends, not the lock's full length: 1799 s into an 1800
// s lock it is 1.
AttemptRefusal locked_out(std::uint64_t seconds) { return {AttemptRefusal::Kind::LockedOut, seconds}; }
constexpr AttemptRefusal in_flight{AttemptRefusal::Kind::InFlight, 0};
constexpr AttemptRefusal unavailable{AttemptRefusal::Kind::StoreUnavailable, 0};

// Borrows the result, so a guard inside a temporary argument is destroyed at the end of the
// caller's full expression and counts as a failed attempt.
std::optional<AttemptRefusal> refusal(const std::expected<AttemptGuard, AttemptRefusal>& begun) {
    if (begun) return std::nullopt;
    return begun.error();
}

// One lockout store in a scratch folder, with the host's policy.
class LockoutTest : public ::testing::Test {
protected:
    std::filesystem::path store() const { return folder_ / "lockout.txt"; }
    std::string file() const { return read_text(store()); }

    // Begins and fails one attempt; the refusal when there was none.
    std::optional<AttemptRefusal> fail_once(const LockoutKey& key, std::uint64_t now) {
        auto guard = begin_attempt(*lockout_, key, now);
        if (!guard) return guard.error();
        finish_attempt(std::move(*guard), false);
        return std::nullopt;
    }
    // Spreads the attempts one second apart: five from t0 run at t0 to t0 + 4. The assertion
    // leaves only this helper, so the calling test carries on after an unexpected refusal.
    void fail_times(const LockoutKey& key, std::uint64_t now, int times) {
        for (int i = 0; i < times; ++i) ASSERT_EQ(fail_once(key, now + std::uint64_t(i)), std::nullopt) << i;
    }
    // An unreadable store marks the test as failed and yields an empty record; a function that
    // returns a value cannot use ASSERT_TRUE here.
    LockoutRecord peek(const LockoutKey& key) {
        auto record = peek_lockout(*lockout_, key);
        EXPECT_TRUE(record);
        return record.value_or(LockoutRecord{});
    }

    // Must be declared before lockout_, whose initializer calls store() and so reads this folder.
    // Destruction runs the other way round, with this fixture's pointer released before the
    // folder.
    TempFolder folder_;
    std::shared_ptr<Lockout> lockout_ = new_lockout(store(), host_lockout_policy);
    const LockoutKey known_a_ = LockoutKey::known(key_of(0xaa));
};

}  // namespace

TEST(LockoutKeyTest, TagAndKeyBytes) {
    EXPECT_TRUE(LockoutKey::known(key_of(0)).is_known());
    EXPECT_FALSE(LockoutKey::unknown().is_known());
    // Both sides return the same identity_key(), so the tag has to take part in the comparison.
    EXPECT_NE(LockoutKey::known(key_of(0)), LockoutKey::unknown());
    EXPECT_EQ(LockoutKey::known(key_of(5)), LockoutKey::known(key_of(5)));
    EXPECT_NE(LockoutKey::known(key_of(5)), LockoutKey::known(key_of(6)));
    EXPECT_EQ(LockoutKey::known(key_of(5)).identity_key(), key_of(5));
    EXPECT_EQ(LockoutKey::unknown().identity_key(), key_of(0));
}

TEST(LockoutFormat, LinesAndOrder) {
    EXPECT_EQ(format_lockout_line(LockoutKey::unknown(), {{}, 0, 0}), "u 0 0 -");
    // The record lists attempts, lock end, lock count, but the line puts the attempts last: {{5,
    // 3, 9}, 7, 2} becomes "7 2 5,3,9". Attempts keep their stored order and are not sorted.
    EXPECT_EQ(format_lockout_line(LockoutKey::known(key_of(0xaa)), {{5, 3, 9}, 7, 2}), "k " + hex_a + " 7 2 5,3,9");
    LockoutMap records{{LockoutKey::unknown(), {{1}, 0, 0}},
                       {LockoutKey::known(key_of(0xaa)), {{}, 9, 1}},
                       {LockoutKey::known(key_of(0x0b)), {{2, 3}, 0, 0}},
                       {LockoutKey::known(key_of(0x11)), {}}};
    // Known keys come in byte order (0b before aa) and the unknown record last. The record for
    // 0x11 is empty and gets no line, although format_lockout_line alone would spell an empty
    // record out.
    EXPECT_EQ(format_lockout_store(records), header + "k " + bv::base::to_hex(key_of(0x0b)) +
                                                 " 0 0 2,3\nk " + hex_a + " 9 1 -\nu 0 0 1\n");
    EXPECT_EQ(format_lockout_store({}), header);
}

TEST(LockoutFormat, AcceptedSpellings) {
    struct Case {
        std::string text;
        LockoutMap records;
    };
    // The reader takes more spellings than the writer produces: no final line end, CR LF, a plus
    // sign, leading zeros, upper-case hex. An empty record that is spelled out stays in the parsed
    // map.
    const Case cases[] = {
        {"belvantor-lockout v1", {}},
        {header + "u 5 1 -", {{LockoutKey::unknown(), {{}, 5, 1}}}},
        {"belvantor-lockout v1\r\nu 5 1 7,8\r\n", {{LockoutKey::unknown(), {{7, 8}, 5, 1}}}},
        {header + "u +5 +1 +7,08\n", {{LockoutKey::unknown(), {{7, 8}, 5, 1}}}},
        {header + "u 0 0 -\n", {{LockoutKey::unknown(), {}}}},
        {header + "u 18446744073709551615 4294967295 18446744073709551615\n",
         {{LockoutKey::unknown(), {{u64_max}, u64_max, u32_max}}}},
        {header + "k " + std::string(64, 'A') + " 0 0 3\nu 0 0 4\n",
         {{LockoutKey::known(key_of(0xaa)), {{3}, 0, 0}}, {LockoutKey::unknown(), {{4}, 0, 0}}}},
    };
    for (const auto& c : cases) {
        auto records = parse_lockout_store(c.text);
        ASSERT_TRUE(records) << c.text;
        EXPECT_EQ(*records, c.records) << c.text;
    }
}

// Uses header and hex_a, which are initialized first because they stand earlier in this file.
// Among the entries are numbers one above the 32-bit and 64-bit limits, whose largest values are
// accepted above, and a key given twice, even when the two spellings differ in case.
const std::string malformed_stores[] = {
    "",
    "\n",
    "belvantor-lockout v2\n",
    "belvantor-lockout v1 \n",
    header + "\n",
    header + "u 0 1 -\n\n",
    header + "u 0  1 -\n",
    header + "u 0 1 - \n",
    header + "u 0 1\n",
    header + "u 0 1 - 2\n",
    header + "x 0 1 -\n",
    header + "U 0 1 -\n",
    header + "k " + std::string(63, 'a') + " 0 1 -\n",
    header + "k " + std::string(65, 'a') + " 0 1 -\n",
    header + "k " + std::string(63, 'a') + "g 0 1 -\n",
    header + "k 0 1 -\n",
    header + "u + 1 -\n",
    header + "u - 1 -\n",
    header + "u -1 1 -\n",
    header + "u 0 + -\n",
    header + "u 0 4294967296 -\n",
    header + "u 18446744073709551616 0 -\n",
    header + "u 0 0 +\n",
    header + "u 0 0 1,,2\n",
    header + "u 0 0 1,\n",
    header + "u 0 0 ,1\n",
    header + "u 0 0 -1\n",
    header + "u 0 0 --\n",
    header + "u 0 0 1;2\n",
    header + "u 0 0 -\nu 1 1 -\n",
    header + "k " + hex_a + " 0 0 -\nk " + std::string(64, 'A') + " 1 1 -\n",
};

TEST(LockoutFormat, MalformedStoresAreUnreadable) {
    for (const auto& text : malformed_stores) EXPECT_FALSE(parse_lockout_store(text)) << '"' << text << '"';
}

// An unreadable store must not pass for an empty one, or damage to the file would reset the counts
// and locks. The refusal covers keys the bad line does not mention, and the text is left as it
// was.
TEST_F(LockoutTest, MalformedStoreRefusesEveryAttemptAndStaysUnchanged) {
    for (const auto& text : malformed_stores) {
        write_text(store(), text);
        EXPECT_EQ(refusal(begin_attempt(*lockout_, known_a_, t0)), unavailable) << text;
        EXPECT_EQ(refusal(begin_attempt(*lockout_, LockoutKey::unknown(), t0)), unavailable) << text;
        EXPECT_FALSE(peek_lockout(*lockout_, known_a_)) << text;
        EXPECT_EQ(file(), text);
    }
}

TEST_F(LockoutTest, MissingStoreIsEmptyAndCreatedByTheFirstAttempt) {
    EXPECT_EQ(peek(known_a_), LockoutRecord{});
    EXPECT_FALSE(std::filesystem::exists(store()));
    auto guard = begin_attempt(*lockout_, known_a_, t0);
    ASSERT_TRUE(guard);
    // The guard is still live here: the time is written before the outcome is known, so an attempt
    // that never finishes is counted as well.
    EXPECT_EQ(file(), header + "k " + hex_a + " 0 0 " + std::to_string(t0) + "\n");
}

TEST_F(LockoutTest, SixthAttemptWithinTheWindowStartsTheFirstLock) {
    fail_times(known_a_, t0, 5);
    EXPECT_EQ(peek(known_a_).attempts.size(), 5u);
    // The attempts at t0 to t0 + 4 use up the budget; the sixth is refused and itself starts the
    // lock.
    EXPECT_EQ(fail_once(known_a_, t0 + 5), locked_out(1800));
    // Starting a lock stores its end, raises the count to 1 and clears the attempts, so the next
    // lock needs five new ones.
    EXPECT_EQ(file(), header + "k " + hex_a + " " + std::to_string(t0 + 5 + 1800) + " 1 -\n");
}

TEST_F(LockoutTest, AttemptDuringALockTellsTheTimeLeftAndWritesNothing) {
    fail_times(known_a_, t0, 5);
    // Earlier than the last stored time, t0 + 4; attempts ahead of `now` still count. The lock
    // runs from this call's time, to t0 + 1800.
    ASSERT_EQ(fail_once(known_a_, t0), locked_out(1800));
    const auto before = file();
    EXPECT_EQ(fail_once(known_a_, t0 + 1799), locked_out(1));
    EXPECT_EQ(file(), before);
    EXPECT_EQ(peek(known_a_).lock_end, t0 + 1800);
    // At the lock's end the key may try again.
    EXPECT_EQ(fail_once(known_a_, t0 + 1800), std::nullopt);
}

TEST_F(LockoutTest, SecondAttemptOfAKeyInFlightIsRefusedAndTheFirstStillCounts) {
    auto guard = begin_attempt(*lockout_, known_a_, t0);
    ASSERT_TRUE(guard);
    const auto before = file();
    // The refused attempt leaves no time in the file, which is why t0 + 1 is absent from the final
    // list.
    EXPECT_EQ(refusal(begin_attempt(*lockout_, known_a_, t0 + 1)), in_flight);
    EXPECT_EQ(file(), before);
    // Another key is not held up.
    EXPECT_TRUE(begin_attempt(*lockout_, LockoutKey::unknown(), t0 + 1));
    guard = std::unexpected(in_flight);  // destroys the armed guard: a failed attempt
    EXPECT_TRUE(begin_attempt(*lockout_, known_a_, t0 + 2));
    EXPECT_EQ(peek(known_a_).attempts, (std::vector<std::uint64_t>{t0, t0 + 2}));
}

TEST_F(LockoutTest, LockBeatsInFlight) {
    // Four failures plus the open attempt at t0 + 4 put five times in the file, so the budget is
    // spent while the fifth is still running.
    fail_times(known_a_, t0, 4);
    auto guard = begin_attempt(*lockout_, known_a_, t0 + 4);
    ASSERT_TRUE(guard);
    // No lock is running yet, so this object reports the open attempt and does not start a lock,
    // although the budget is used up.
    EXPECT_EQ(refusal(begin_attempt(*lockout_, known_a_, t0 + 5)), in_flight);
    // A second Lockout on the same file (another process) sees the budget used up.
    auto other = new_lockout(store(), host_lockout_policy);
    // `other` has no attempt of this key in flight, so it reaches the budget check and writes a
    // lock that ends at t0 + 1805.
    EXPECT_EQ(refusal(begin_attempt(*other, known_a_, t0 + 5)), locked_out(1800));
    // The first object reads that lock from the file and reports it before its own open attempt:
    // 1805 - 6 = 1799.
    EXPECT_EQ(refusal(begin_attempt(*lockout_, known_a_, t0 + 6)), locked_out(1799));
}

TEST_F(LockoutTest, MovedGuardFinishesOnce) {
    auto guard = begin_attempt(*lockout_, known_a_, t0);
    ASSERT_TRUE(guard);
    AttemptGuard moved = std::move(*guard);
    EXPECT_EQ(moved.key(), known_a_);
    guard = std::unexpected(in_flight);  // the moved-from guard is disarmed
    // Still refused, so destroying the moved-from guard did not free the key; only finishing
    // `moved` does.
    EXPECT_EQ(refusal(begin_attempt(*lockout_, known_a_, t0 + 1)), in_flight);
    finish_attempt(std::move(moved), true);
    EXPECT_TRUE(begin_attempt(*lockout_, known_a_, t0 + 2));
}

// Whether some thread waits for a lock on the store's lock file.
bool lock_file_has_waiter(const std::filesystem::path& store) {
    struct stat info {};
    if (::stat(lock_file_path(store).c_str(), &info) != 0) return false;
    // Linux lists each lock in /proc/locks with its file as major:minor:inode and marks waiters
    // with "->". The colon and the space around the number keep inode 12 from matching 112 or 123.
    const auto inode = std::to_string(info.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(":" + inode + " ") != std::string::npos) return true;
    return false;
}

TEST_F(LockoutTest, EndingAnAttemptDoesNotWaitForAnotherAttemptsStoreWork) {
    auto guard = begin_attempt(*lockout_, known_a_, t0);
    ASSERT_TRUE(guard);
    // Another process holds the store; a second key's attempt waits for it.
    auto locked = lock_state_file(store(), LockMode::Exclusive);
    ASSERT_TRUE(locked);
    // Held in an optional so that reset() can release the file lock in mid-test.
    std::optional<StateFileLock> held(std::move(*locked));
    auto second = std::async(std::launch::async, [&] { return begin_attempt(*lockout_, LockoutKey::unknown(), t0); });
    // Polls for up to 3000 x 10 ms = 30 s. Ending the first attempt before the second is really
    // blocked would prove nothing.
    for (int i = 0; i < 3000 && !lock_file_has_waiter(store()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(lock_file_has_waiter(store()));

    // The failed end only takes the in-flight set, so it returns now.
    auto ended = std::async(std::launch::async, [&] { finish_attempt(std::move(*guard), false); });
    // The result is only stored here and checked after the file lock is released, because `second`
    // cannot finish while it is held.
    const bool returned = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    held.reset();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(begin_attempt(*lockout_, known_a_, t0 + 1));
}

TEST_F(LockoutTest, GuardKeepsTheLockoutAlive) {
    auto guard = begin_attempt(*lockout_, known_a_, t0);
    ASSERT_TRUE(guard);
    std::weak_ptr<Lockout> watch = lockout_;
    lockout_.reset();
    // The fixture's pointer is gone, so the guard must own a share of the Lockout.
    EXPECT_FALSE(watch.expired());
    finish_attempt(std::move(*guard), false);
    // `guard` is still in scope, but finishing has moved its content out and dropped that share.
    EXPECT_TRUE(watch.expired());
}

TEST_F(LockoutTest, SuccessRemovesTheKeysLine) {
    fail_times(LockoutKey::unknown(), t0, 2);
    fail_times(known_a_, t0, 5);
    ASSERT_EQ(fail_once(known_a_, t0 + 5), locked_out(1800));
    // Starts at t0 + 1805, the second the first lock ends, so the record again holds attempts
    // besides its lock count of 1.
    fail_times(known_a_, t0 + 1805, 3);
    auto guard = begin_attempt(*lockout_, known_a_, t0 + 1808);
    ASSERT_TRUE(guard);
    finish_attempt(std::move(*guard), true);
    // The whole line goes, lock count included. The unknown record's times are about 1800 s old by
    // now yet stay, since another key's attempt does not prune them.
    EXPECT_EQ(file(), header + "u 0 0 " + std::to_string(t0) + "," + std::to_string(t0 + 1) + "\n");
    // A failed attempt changes nothing; the unknown record's success leaves the header alone.
    guard = begin_attempt(*lockout_, LockoutKey::unknown(), t0 + 2);
    ASSERT_TRUE(guard);
    finish_attempt(std::move(*guard), true);
    EXPECT_EQ(file(), header);
}

TEST_F(LockoutTest, SuccessStartsLockGrowthOver) {
    fail_times(known_a_, t0, 5);
    ASSERT_EQ(fail_once(known_a_, t0 + 5), locked_out(1800));
    fail_times(known_a_, t0 + 2000, 5);
    // The second lock doubles to 3600 s and ends at t0 + 5605, so the attempt at t0 + 6000 is
    // admitted.
    ASSERT_EQ(fail_once(known_a_, t0 + 2005), locked_out(3600));
    auto guard = begin_attempt(*lockout_, known_a_, t0 + 6000);
    ASSERT_TRUE(guard);
    finish_attempt(std::move(*guard), true);
    fail_times(known_a_, t0 + 7000, 5);
    // 1800 again instead of 7200: the success removed the lock count along with the attempts.
    EXPECT_EQ(fail_once(known_a_, t0 + 7005), locked_out(1800));
}

TEST_F(LockoutTest, OnlyAttemptsWithinTheWindowCount) {
    const auto key_line = [&](const std::string& attempts) { return header + "k " + hex_a + " 0 0 " + attempts + "\n"; };
    // Exactly 300 s old goes, 299 s stays, a time ahead of now stays.
    write_text(store(), key_line(std::to_string(t0 - 300) + "," + std::to_string(t0 + 50) + "," +
                                 std::to_string(t0 - 299)));
    ASSERT_EQ(fail_once(known_a_, t0), std::nullopt);
    // Pruning keeps the stored order, so the time ahead of now stays in front and the new attempt
    // is appended.
    EXPECT_EQ(peek(known_a_).attempts, (std::vector<std::uint64_t>{t0 + 50, t0 - 299, t0}));
    // One second later the 299 s old attempt goes too; the one ahead of now still counts.
    ASSERT_EQ(fail_once(known_a_, t0 + 1), std::nullopt);
    EXPECT_EQ(peek(known_a_).attempts, (std::vector<std::uint64_t>{t0 + 50, t0, t0 + 1}));
    // Brings the record to five: t0 + 50, t0, t0 + 1, t0 + 2 and t0 + 3. The next attempt must
    // therefore lock.
    fail_times(known_a_, t0 + 2, 2);
    EXPECT_EQ(fail_once(known_a_, t0 + 4), locked_out(1800));
}

TEST_F(LockoutTest, OldAttemptsAreDroppedOnlyByTheKeysNextAttempt) {
    fail_times(known_a_, t0, 3);
    fail_times(LockoutKey::unknown(), t0 + 1000, 1);
    // The unknown key's attempt rewrote the file 1000 s later, but left this key's expired times
    // alone.
    EXPECT_EQ(peek(known_a_).attempts.size(), 3u);
    ASSERT_EQ(fail_once(known_a_, t0 + 1000), std::nullopt);
    EXPECT_EQ(peek(known_a_).attempts, (std::vector<std::uint64_t>{t0 + 1000}));
}

TEST_F(LockoutTest, UnknownControllersShareOneRecordAndKnownKeysHaveTheirOwn) {
    const auto known_b = LockoutKey::known(key_of(0xbb));
    fail_times(LockoutKey::unknown(), t0, 5);
    EXPECT_EQ(fail_once(LockoutKey::unknown(), t0 + 10), locked_out(1800));
    EXPECT_EQ(fail_once(known_b, t0 + 10), std::nullopt);
    EXPECT_EQ(fail_once(known_a_, t0 + 10), std::nullopt);
    EXPECT_EQ(file(), header + "k " + hex_a + " 0 0 " + std::to_string(t0 + 10) + "\nk " + std::string(64, 'b') +
                          " 0 0 " + std::to_string(t0 + 10) + "\nu " + std::to_string(t0 + 1810) + " 1 -\n");
}

TEST_F(LockoutTest, LocksGrowToADayAndSurviveRestarts) {
    std::uint64_t now = t0;
    // Each lock doubles the one before, up to 86400: the seventh would be 1800 x 64 = 115200 and
    // is cut to a day.
    const std::uint64_t expected[] = {1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400, 86400};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // A restarted host makes a new Lockout on the same file.
        if (i % 3 == 2) lockout_ = new_lockout(store(), host_lockout_policy);
        fail_times(known_a_, now, 5);
        ASSERT_EQ(fail_once(known_a_, now + 5), locked_out(expected[i])) << i;
        EXPECT_EQ(peek(known_a_).lock_count, i + 1);
        // Each new lock needs five more attempts after the previous one ended.
        now += 5 + expected[i];
        ASSERT_EQ(fail_once(known_a_, now - 1), locked_out(1));
    }
    EXPECT_EQ(file(), header + "k " + hex_a + " " + std::to_string(now) + " 9 -\n");
}

TEST_F(LockoutTest, CarriageReturnLineEndsReadLikeLineFeeds) {
    write_text(store(), "belvantor-lockout v1\r\nk " + hex_a + " 0 0 " + std::to_string(t0) + "\r\n");
    EXPECT_EQ(peek(known_a_).attempts, (std::vector<std::uint64_t>{t0}));
    ASSERT_EQ(fail_once(known_a_, t0 + 1), std::nullopt);
    // The attempt rewrites the whole store, so the CR LF line ends are gone afterwards.
    EXPECT_EQ(file(), header + "k " + hex_a + " 0 0 " + std::to_string(t0) + "," + std::to_string(t0 + 1) + "\n");
}

TEST_F(LockoutTest, StoreThatCannotBeWrittenRefusesAttempts) {
    // The temporary file's name would be too long for the file system.
    auto lockout = new_lockout(folder_ / std::string(240, 'l'), host_lockout_policy);
    EXPECT_EQ(refusal(begin_attempt(*lockout, known_a_, t0)), unavailable);
    // Nothing was written, so the key is not in flight either.
    EXPECT_EQ(refusal(begin_attempt(*lockout, known_a_, t0)), unavailable);
    // Here the parent folder is absent, so even reading fails, unlike a missing file in an
    // existing folder, which reads as empty.
    auto unlockable = new_lockout(folder_ / "absent" / "lockout.txt", host_lockout_policy);
    EXPECT_EQ(refusal(begin_attempt(*unlockable, known_a_, t0)), unavailable);
    EXPECT_FALSE(peek_lockout(*unlockable, known_a_));
}

TEST(LockoutRule, LockCountAndLengthSaturate) {
    // The cap is raised to the 64-bit limit so that only overflow bounds the length. Five stored
    // attempts at cost 2 use the budget of 10, so a sixth starts a lock.
    const LockoutPolicy policy{300, 1800, u64_max, 10, 2};
    struct Case {
        std::uint32_t lock_count_before;
        std::uint32_t lock_count_after;
        std::uint64_t length;
    };
    // The length is 1800 x 2^count. 1800 lies between 2^10 and 2^11, so a shift by 53 still fits
    // in 64 bits and one by 54 does not. Counts from 64 on need their own care, as C++ does not
    // define shifting a 64-bit value that far.
    const Case cases[] = {
        {0, 1, 1800},
        {1, 2, 3600},
        {10, 11, 1800u << 10},
        {53, 54, 1800ull << 53},
        {54, 55, u64_max},  // 2^54 x 1800 no longer fits
        {64, 65, u64_max},
        {u32_max - 1, u32_max, u64_max},
        {u32_max, u32_max, u64_max},
    };
    for (const auto& c : cases) {
        LockoutRecord record{{10, 11, 12, 13, 14}, 0, c.lock_count_before};
        const auto decision = lockout_rule(record, 100, false, policy);
        EXPECT_EQ(decision.kind, LockoutDecision::Kind::Locked);
        EXPECT_EQ(decision.seconds, c.length) << c.lock_count_before;
        EXPECT_TRUE(decision.changed);
        EXPECT_EQ(record.lock_count, c.lock_count_after);
        EXPECT_EQ(record.lock_end, c.length == u64_max ? u64_max : 100 + c.length);  // end saturates too
        EXPECT_TRUE(record.attempts.empty());
    }
}

TEST(LockoutRule, ManyStoredAttemptsNeverWrapToAnAdmittedCost) {
    // 2^31 x 2 wraps to 0 in 32 bits; the budget must still count as spent.
    const LockoutPolicy policy{u64_max, 1, 1, u32_max, 1u << 31};
    LockoutRecord record{{1}, 0, 0};
    EXPECT_EQ(lockout_rule(record, 5, false, policy).kind, LockoutDecision::Kind::Locked);
}

TEST(LockoutRule, RunningLockAndInFlightLeaveTheRecord) {
    LockoutRecord record{{1, 2}, 50, 3};
    const auto copy = record;
    // Both reasons to refuse hold: the lock runs until 50 and an attempt is in flight. The lock is
    // reported, with 50 - 40 = 10 s left.
    auto decision = lockout_rule(record, 40, true, host_lockout_policy);
    EXPECT_EQ(decision.kind, LockoutDecision::Kind::Locked);
    EXPECT_EQ(decision.seconds, 10u);
    EXPECT_FALSE(decision.changed);
    // At 50 the lock is over, so the attempt in flight decides. Neither refusal touches the record
    // or reports a change.
    decision = lockout_rule(record, 50, true, host_lockout_policy);
    EXPECT_EQ(decision.kind, LockoutDecision::Kind::Busy);
    EXPECT_FALSE(decision.changed);
    EXPECT_EQ(record, copy);
}
