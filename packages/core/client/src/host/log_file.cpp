#include <bv/client/host/log_file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bv::client {

namespace {

int open_append(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::uint64_t size_of(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? std::uint64_t(info.st_size) : 0;
}

}  // namespace

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path LogFile::rotated_path(const std::filesystem::path& path) { return path.string() + ".1"; }

std::error_code LogFile::open(const std::filesystem::path& path, std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_ = path;
    limit_ = limit;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && std::uint64_t(info.st_size) >= limit &&
        ::rename(path.c_str(), rotated_path(path).c_str()) != 0)
        return {errno, std::generic_category()};
    fd_ = open_append(path);
    if (fd_ < 0) return {errno, std::generic_category()};
    size_ = size_of(fd_);
    return {};
}

void LogFile::rotate() {
    // A failed move keeps the file as it is, and the next write tries again.
    if (::rename(path_.c_str(), rotated_path(path_).c_str()) != 0) return;
    ::close(fd_);
    fd_ = open_append(path_);
    size_ = fd_ >= 0 ? size_of(fd_) : 0;
}

void LogFile::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    if (size_ >= limit_) rotate();
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    size_ += done;
}

}  // namespace bv::client
