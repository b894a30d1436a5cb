#pragma once
// The two append-only logs of a host write through these.

#include <filesystem>
#include <string_view>

namespace bv::client::detail {

// Opens for appending, created 0600 when missing; -1 on failure.
int open_append(const std::filesystem::path& path);
// One write of the whole text (retried on short writes); errors dropped.
void append_whole(int fd, std::string_view text);

}  // namespace bv::client::detail
