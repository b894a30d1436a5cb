#include "append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace bv::client::detail {

int open_append(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void append_whole(int fd, std::string_view text) {
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

}  // namespace bv::client::detail
