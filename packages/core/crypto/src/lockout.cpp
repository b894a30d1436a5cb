/*
 * Limits attempts per key by keeping their times in a state file and locking a key for growing
 * periods once recent attempts cost too much. begin_attempt looks the key up in the in-flight set,
 * applies lockout_rule to the stored record and, if allowed, returns an AttemptGuard. The attempt
 * is counted at that point; finish_attempt, called directly or by the guard's destructor, ends it,
 * and success clears the record. begin_mutex_ is taken first, and the in-flight mutex and the file
 * lock are never held at the same time.
 */
#include <bv/crypto/lockout.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>

namespace bv::crypto {

namespace {

constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The division finds the overflow before it happens, and the test for zero keeps it from
    // dividing by zero.
    return a != 0 && b > u64_max / a ? u64_max : a * b;
}

// 2^(lock_count - 1) x lock_base, at most lock_max.
std::uint64_t lock_length(std::uint32_t lock_count, const LockoutPolicy& policy) {
    // lock_count must be at least 1, which lockout_rule ensures by raising it first. With
    // lock_base 60 and lock_max 3600, counts 1, 2 and 3 give 60, 120 and 240, and count 7 gives
    // 3840, cut to 3600. Counts above 64 would shift past the width of the type.
    const std::uint64_t factor = lock_count > 64 ? u64_max : std::uint64_t(1) << (lock_count - 1);
    return std::min(saturating_mul(factor, policy.lock_base), policy.lock_max);
}

std::optional<std::vector<std::uint64_t>> parse_attempts(std::string_view text) {
    std::vector<std::uint64_t> attempts;
    // A dash stands for an empty list, so the field itself is never empty.
    if (text == "-") return attempts;
    for (auto item : split_fields(text, ',')) {
        auto time = parse_decimal(item, u64_max);
        if (!time) return std::nullopt;
        attempts.push_back(*time);
    }
    return attempts;
}

// Accepts "u" with three values or "k" with 64 hex digits and three values. The values are the
// lock end, the lock count and the attempt list; first_value allows for the extra key field.
std::optional<std::pair<LockoutKey, LockoutRecord>> parse_lockout_line(std::string_view line) {
    const auto fields = split_fields(line);
    std::optional<LockoutKey> key;
    std::size_t first_value = 0;
    if (fields.size() == 4 && fields[0] == "u") {
        key = LockoutKey::unknown();
        first_value = 1;
    } else if (fields.size() == 5 && fields[0] == "k" && fields[1].size() == 64) {
        auto bytes = base::from_hex(fields[1]);
        if (!bytes) return std::nullopt;
        PublicKey identity{};
        // 64 hex digits decode to 32 bytes, which is what identity holds.
        std::ranges::copy(*bytes, identity.begin());
        key = LockoutKey::known(identity);
        first_value = 2;
    } else {
        return std::nullopt;
    }
    auto lock_end = parse_decimal(fields[first_value], u64_max);
    // The u32_max bound makes the narrowing cast below lossless.
    auto lock_count = parse_decimal(fields[first_value + 1], u32_max);
    auto attempts = parse_attempts(fields[first_value + 2]);
    if (!lock_end || !lock_count || !attempts) return std::nullopt;
    return std::pair{*key, LockoutRecord{std::move(*attempts), *lock_end, static_cast<std::uint32_t>(*lock_count)}};
}

// Reads, changes and writes back one key's record under the exclusive lock.
// The rule answers whether it changed the record; an unchanged record is not
// written. False when the store could not be locked, read or written.
bool update_lockout_record(const std::filesystem::path& path, const LockoutKey& key,
                           const std::function<bool(LockoutRecord&)>& rule) {
    // Held until the function returns, so reading, rule and replacement form one step. Released
    // earlier, two processes could both start from the same record and one update would be lost.
    auto lock = lock_state_file(path, LockMode::Exclusive);
    if (!lock) return false;
    auto records = read_lockout_store(path);
    if (!records) return false;
    auto found = records->find(key);
    LockoutRecord record = found != records->end() ? found->second : LockoutRecord{};
    // True here means that the store could be read, not that anything was written.
    if (!rule(record)) return true;
    (*records)[key] = std::move(record);
    const auto text = format_lockout_store(*records);
    return replace_state_file(path, base::as_bytes(text)).has_value();
}

[[noreturn]] void lockout_mutex_broken() {
    std::fputs("fatal: lockout mutex\n", stderr);
    std::abort();
}

}  // namespace

// Holds the lockout mutex. A holder that leaves by an exception may have left
// the in-flight set half-changed, so the mutex counts as broken from then on
// and the next taker stops the process.
class LockoutMutexGuard {
public:
    // The number of exceptions in flight is noted at the start, so a guard created during stack
    // unwinding does not mistake that older exception for one of its own.
    explicit LockoutMutexGuard(Lockout& lockout) : lockout_(lockout), exceptions_(std::uncaught_exceptions()) {
        try {
            lockout_.mutex_.lock();
        } catch (...) {
            lockout_mutex_broken();
        }
        if (lockout_.broken_) lockout_mutex_broken();
    }
    ~LockoutMutexGuard() {
        // Set before the unlock, so the next taker is sure to see it.
        if (std::uncaught_exceptions() > exceptions_) lockout_.broken_ = true;
        lockout_.mutex_.unlock();
    }
    LockoutMutexGuard(const LockoutMutexGuard&) = delete;
    LockoutMutexGuard& operator=(const LockoutMutexGuard&) = delete;

    // Access to the set goes through a guard, which ties it to holding the mutex.
    std::set<LockoutKey>& in_flight() { return lockout_.in_flight_; }

private:
    Lockout& lockout_;
    int exceptions_;
};

// Byte 0 marks a known key and the identity bytes follow it.
LockoutKey LockoutKey::known(const PublicKey& key) {
    LockoutKey k;
    k.bytes_[0] = 1;
    std::ranges::copy(key, k.bytes_.begin() + 1);
    return k;
}

// Meaningful only for known keys; format_lockout_line asks is_known first.
PublicKey LockoutKey::identity_key() const {
    PublicKey key{};
    std::copy(bytes_.begin() + 1, bytes_.end(), key.begin());
    return key;
}

// An unknown key with lock end 0, lock count 1 and attempts at 100 and 160 becomes "u 0 1
// 100,160", which parse_lockout_line reads back.
std::string format_lockout_line(const LockoutKey& key, const LockoutRecord& record) {
    std::string line = key.is_known() ? "k " + base::to_hex(key.identity_key()) : std::string("u");
    for (const auto& value : {std::to_string(record.lock_end), std::to_string(record.lock_count)}) {
        line += ' ';
        line += value;
    }
    line += ' ';
    if (record.attempts.empty()) line += '-';
    for (std::size_t i = 0; i < record.attempts.size(); ++i) {
        if (i != 0) line += ',';
        line += std::to_string(record.attempts[i]);
    }
    return line;
}

std::string format_lockout_store(const LockoutMap& records) {
    std::vector<std::string> lines;
    for (const auto& [key, record] : records)
        if (!record.empty()) lines.push_back(format_lockout_line(key, record));
    // Sorting makes the text depend only on the records, not on the map's order.
    std::ranges::sort(lines);
    std::string text(lockout_header);
    text += '\n';
    for (const auto& line : lines) text += line + '\n';
    return text;
}

// All or nothing: a wrong header, a malformed line or a repeated key rejects the whole store,
// since skipping a line could silently drop a lock.
std::optional<LockoutMap> parse_lockout_store(std::string_view text) {
    const auto lines = split_state_lines(text);
    if (lines.empty() || lines[0] != lockout_header) return std::nullopt;
    LockoutMap records;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto entry = parse_lockout_line(lines[i]);
        if (!entry || !records.insert(std::move(*entry)).second) return std::nullopt;
    }
    return records;
}

std::optional<LockoutMap> read_lockout_store(const std::filesystem::path& path) {
    auto content = read_state_file(path);
    if (!content) return std::nullopt;
    // A read that succeeds without content counts as an empty store, unlike a failed read, which
    // gives nullopt.
    if (!*content) return LockoutMap{};
    return parse_lockout_store(base::as_chars(**content));
}

// Decides on one attempt at time now. The two early returns leave the record untouched and report
// changed as false; the later ones alter it and report true, which makes update_lockout_record
// write it.
LockoutDecision lockout_rule(LockoutRecord& record, std::uint64_t now, bool in_flight, const LockoutPolicy& policy) {
    using Kind = LockoutDecision::Kind;
    // The lock is over at lock_end itself: with lock_end 100, now 99 is told to wait 1 second and
    // now 100 goes on.
    if (now < record.lock_end) return {Kind::Locked, record.lock_end - now, false};
    if (in_flight) return {Kind::Busy, 0, false};
    // A time after now counts as age 0 and stays.
    std::erase_if(record.attempts, [&](std::uint64_t t) { return (t > now ? 0 : now - t) >= policy.window; });
    // Counted in 64 bits so that no number of stored attempts can wrap around
    // to an admitted cost.
    const std::uint64_t cost = saturating_mul(saturating_add(record.attempts.size(), 1), policy.weight);
    if (cost > policy.limit) {
        if (record.lock_count < u32_max) ++record.lock_count;
        const auto length = lock_length(record.lock_count, policy);
        record.lock_end = saturating_add(now, length);
        // Once the lock ends the key starts with an empty window, but lock_count stays, so the
        // next lock is longer until lock_max is reached.
        record.attempts.clear();
        return {Kind::Locked, length, true};
    }
    // Recorded before the outcome is known, so an attempt cut off by a crash still counts.
    record.attempts.push_back(now);
    return {Kind::Proceed, 0, true};
}

// begin_attempt calls shared_from_this, which requires the object to be owned by a shared_ptr from
// the start.
std::shared_ptr<Lockout> new_lockout(std::filesystem::path store, LockoutPolicy policy) {
    return std::shared_ptr<Lockout>(new Lockout(std::move(store), policy));
}

// Reads under a shared lock and changes nothing. nullopt means the store was unavailable, while a
// key without a record gives a default one. Attempts older than the window may still be listed, as
// lockout_rule is what removes them.
std::optional<LockoutRecord> peek_lockout(const Lockout& lockout, const LockoutKey& key) {
    auto lock = lock_state_file(lockout.path(), LockMode::Shared);
    if (!lock) return std::nullopt;
    auto records = read_lockout_store(lockout.path());
    if (!records) return std::nullopt;
    auto found = records->find(key);
    return found != records->end() ? found->second : LockoutRecord{};
}

std::expected<AttemptGuard, AttemptRefusal> begin_attempt(Lockout& lockout, const LockoutKey& key, std::uint64_t now) {
    using Refusal = AttemptRefusal::Kind;
    // Only begin_attempt adds keys, and calls of it run one at a time, so the
    // key cannot become in flight between the test and the insertion; an
    // attempt that ends meanwhile only makes the test's answer older.
    std::lock_guard begin(lockout.begin_mutex_);
    bool in_flight = false;
    {
        LockoutMutexGuard held(lockout);
        in_flight = held.in_flight().contains(key);
    }
    LockoutDecision decision;
    const bool stored = update_lockout_record(lockout.path_, key, [&](LockoutRecord& record) {
        decision = lockout_rule(record, now, in_flight, lockout.policy_);
        return decision.changed;
    });
    // Must come before the switch: if the store could not be read, the rule never ran and decision
    // holds no answer.
    if (!stored) return std::unexpected(AttemptRefusal{Refusal::StoreUnavailable, 0});
    switch (decision.kind) {
    case LockoutDecision::Kind::Locked: return std::unexpected(AttemptRefusal{Refusal::LockedOut, decision.seconds});
    case LockoutDecision::Kind::Busy: return std::unexpected(AttemptRefusal{Refusal::InFlight, 0});
    case LockoutDecision::Kind::Proceed: break;
    }
    // Inserted only after the record was stored, so a store failure leaves no key marked as in
    // flight.
    LockoutMutexGuard held(lockout);
    held.in_flight().insert(key);
    return AttemptGuard(lockout.shared_from_this(), key);
}

void finish_attempt(AttemptGuard&& guard, bool success) {
    // An explicit call followed by the destructor ends the attempt only once, because the first
    // call disarms the guard.
    if (!guard.armed_) return;
    guard.armed_ = false;
    // The local pointer keeps the Lockout alive to the end of this function, even if the guard was
    // its last owner; the mutex inside it still has to be unlocked.
    auto lockout = std::move(guard.lockout_);
    {
        LockoutMutexGuard held(*lockout);
        held.in_flight().erase(guard.key_);
    }
    if (success) {
        update_lockout_record(lockout->path_, guard.key_, [](LockoutRecord& record) {
            // The whole record is reset, lock_count included, so later locks start again from the
            // shortest length.
            record = LockoutRecord{};
            return true;
        });
    }
}

AttemptGuard& AttemptGuard::operator=(AttemptGuard&& other) noexcept {
    if (this != &other) {
        // The attempt this guard already held ends first, as not successful, or its key would stay
        // in flight.
        finish_attempt(std::move(*this), false);
        lockout_ = std::move(other.lockout_);
        key_ = other.key_;
        // Disarming the source leaves exactly one guard responsible for ending the attempt.
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

// A guard dropped without an explicit finish counts as a failure: the key stops being busy, but
// its recorded attempt remains.
AttemptGuard::~AttemptGuard() { finish_attempt(std::move(*this), false); }

}  // namespace bv::crypto
