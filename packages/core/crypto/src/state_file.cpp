/*
 * Reads, locks and replaces small state files so that other processes see either the old content
 * or the new, not a half-written mix. New content goes to a temporary file in the same folder, is
 * synced there, and then gets the store's name by rename or link, after which the folder is
 * synced. Reading and writing take no lock themselves: a caller that reads, changes and writes
 * back must hold the result of lock_state_file throughout. The line, field and number parsers at
 * the end serve the text formats kept in such files.
 */
#include <bv/crypto/state_file.hpp>

#include <bv/base/protobuf.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bv::crypto {

namespace {

// Owns one file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    // The source is left with -1, so exactly one object closes the descriptor.
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports what close said.
    IoResult<void> close() {
        // Ownership is given up before closing, so the destructor cannot close the same number a
        // second time, when it may already belong to another file.
        const int fd = release();
        // Linux releases the descriptor even when close fails with EINTR,
        // so it must not be closed again.
        if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
        return {};
    }

private:
    int fd_;
};

// Store files are private to the user.
constexpr mode_t file_mode = 0600;

// O_CLOEXEC keeps descriptors out of programs started by exec; an inherited lock descriptor would
// keep the lock held after its owner let go. The mode matters only when O_CREAT makes a new file.
IoResult<UniqueFd> open_file(const std::filesystem::path& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, file_mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

IoResult<void> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

IoResult<void> write_all(int fd, base::ByteView content) {
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the data. If 4096 of 10000 bytes are accepted, the next
        // round starts at offset 4096 with 5904 left.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        // Without this, a write that accepts nothing would keep the loop running forever.
        if (n == 0) return std::unexpected(IoError::other(std::errc::io_error, "failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Each thread has its own generator, so no locking is needed. After a fork, parent and child would
// draw the same numbers; the process id in the temporary name keeps them apart.
std::uint64_t next_random() {
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ device();
    }()};
    return generator();
}

std::filesystem::path folder_of(const std::filesystem::path& store) {
    auto folder = store.parent_path();
    // A bare file name has no parent path, and an empty path cannot be opened for the folder sync.
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// A rename over a file that another process has open succeeds on POSIX
// systems, so only errors that may clear by themselves (a busy network or
// user-space file system, an interrupted call) are worth waiting for.
bool rename_may_succeed_later(int err) { return err == EBUSY || err == EINTR; }

constexpr int rename_attempts = 20;
constexpr auto rename_retry_step = std::chrono::milliseconds(10);

IoResult<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 1;; ++attempt) {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        // Saved at once, because later calls may overwrite errno.
        const int err = errno;
        if (!rename_may_succeed_later(err) || attempt == rename_attempts)
            return std::unexpected(IoError::from_errno(err));
        // The pause grows by 10 ms per attempt, from 10 to 190 ms, so twenty attempts wait about
        // 1.9 seconds in total before the error is returned.
        std::this_thread::sleep_for(attempt * rename_retry_step);
    }
}

// Makes the rename itself durable. A file system that cannot sync a folder
// (EINVAL) has nothing more to write.
IoResult<void> sync_folder(const std::filesystem::path& folder) {
    auto fd = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    auto synced = sync_fd(fd->get());
    if (!synced && synced.error().code != std::errc::invalid_argument) return synced;
    return {};
}

// On failure the file may be left behind; both callers remove it.
IoResult<void> write_temporary(const std::filesystem::path& temp, base::ByteView content) {
    auto fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = write_all(fd->get(), content); !written) return written;
    // The data must be on disk before the rename; otherwise a crash could leave the store's name
    // on an empty or partial file.
    if (auto synced = sync_fd(fd->get()); !synced) return synced;
    return fd->close();
}

}  // namespace

IoError IoError::from_errno(int err) {
    // The generic category lets the code compare equal to std::errc values, on which
    // read_state_file and sync_folder rely.
    auto code = std::error_code(err, std::generic_category());
    return {code, code.message()};
}

IoError IoError::other(std::errc code, std::string text) { return {std::make_error_code(code), std::move(text)}; }

StateFileLock& StateFileLock::operator=(StateFileLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor releases the lock this object held until now. The
        // self-assignment test keeps an object from dropping its own lock.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StateFileLock::~StateFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The lock lives in a file of its own because replacing the store swaps in a new file, and a lock
// on the old one would no longer exclude anybody. The suffix is appended, so "pins.txt" gives
// "pins.txt.lock".
std::filesystem::path lock_file_path(const std::filesystem::path& store) {
    auto path = store;
    path += ".lock";
    return path;
}

// Waits without a time limit until the lock is free. It is advisory and binds only those who also
// ask for it.
IoResult<StateFileLock> lock_state_file(const std::filesystem::path& store, LockMode mode) {
    // Read access is needed for a shared lock, write access for an exclusive one.
    auto fd = open_file(lock_file_path(store), O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(fd.error());
    // Open-file-description locks belong to this descriptor, so two threads
    // of one process exclude each other just like two processes do.
    struct flock range {};
    // l_pid stays zero from the initialiser, as this kind of lock requires.
    range.l_type = mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end of every possible file size
    while (::fcntl(fd->get(), F_OFD_SETLKW, &range) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    // Ownership moves to the returned object; if the local one kept the descriptor, closing it on
    // return would drop the lock.
    return StateFileLock(fd->release());
}

IoResult<std::optional<base::Bytes>> read_state_file(const std::filesystem::path& store) {
    auto fd = open_file(store, O_RDONLY);
    if (!fd) {
        // A missing file is a normal answer, an empty optional, distinct from an existing file
        // with no bytes.
        if (fd.error().code == std::errc::no_such_file_or_directory) return std::optional<base::Bytes>();
        return std::unexpected(fd.error());
    }
    base::Bytes content;
    std::uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) break;
        content.insert(content.end(), chunk, chunk + n);
    }
    return std::optional<base::Bytes>(std::move(content));
}

std::string temporary_file_name(const std::filesystem::path& store, std::uint64_t random) {
    const std::string name = store.filename().native();
    // A path ending in a slash has an empty file name, and some names are not valid UTF-8; "state"
    // stands in for these.
    const bool usable = !name.empty() && name != "." && name != ".." && base::utf8_scalar_count(name).has_value();
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    // Fills the digits from the right, four bits each: 31 becomes 000000000000001f.
    for (int i = 15; i >= 0; --i, random >>= 4) hex[std::size_t(i)] = digits[random & 0xf];
    return (usable ? name : std::string("state")) + "." + std::to_string(::getpid()) + "." + hex + ".tmp";
}

IoResult<void> replace_state_file(const std::filesystem::path& store, base::ByteView content) {
    const auto folder = folder_of(store);
    // The temporary file shares the store's folder because rename cannot cross file systems.
    const auto temp = folder / temporary_file_name(store, next_random());
    auto moved = write_temporary(temp, content);
    if (moved) moved = rename_over(temp, store);
    if (!moved) {
        ::unlink(temp.c_str());  // best effort: a stray temporary file is harmless
        return moved;
    }
    // If only this sync fails, the new content is already in place although an error is returned.
    return sync_folder(folder);
}

// Returns false, leaving the existing file alone, when the store is already there. The content is
// complete before it gets its name, so a half-written store does not appear.
IoResult<bool> create_state_file(const std::filesystem::path& store, base::ByteView content) {
    const auto folder = folder_of(store);
    const auto temp = folder / temporary_file_name(store, next_random());
    auto written = write_temporary(temp, content);
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(written.error());
    }
    // link() refuses an existing target, where rename() would replace it.
    const bool linked = ::link(temp.c_str(), store.c_str()) == 0;
    // Kept now because the unlink below may change errno. That unlink removes only the temporary
    // name; after a successful link the file lives on under the store's name.
    const int err = errno;
    ::unlink(temp.c_str());
    if (!linked) {
        if (err == EEXIST) return false;
        return std::unexpected(IoError::from_errno(err));
    }
    if (auto synced = sync_folder(folder); !synced) return std::unexpected(synced.error());
    return true;
}

// The lines are views into `text`, which must outlive them. "a\nb\n" gives two lines, with no
// empty one after the final newline, and empty text gives none.
std::vector<std::string_view> split_state_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, end);
        // Only a line ended by a newline loses its carriage return; an unterminated last line is
        // kept as it is.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Empty fields are kept, and empty text gives one empty field, so callers can rely on the count.
// These are views into `text` as well.
std::vector<std::string_view> split_fields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto end = text.find(separator);
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return fields;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // After the optional plus sign a digit must follow, so "+7" is read as 7 while "+", "++7" and
    // "-7" are refused.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, which refuses "7x", and a number too large for 64 bits is
    // reported through err.
    if (err != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

}  // namespace bv::crypto
