#include "host_fixture.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

namespace bv::client::testing {

ScratchFolder::ScratchFolder() {
    std::random_device random;
    path_ = std::filesystem::path(BV_BINARY_DIR) / "scratch" /
            ("client-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

HostState::HostState(runtime::Executor executor)
    : shared(std::make_shared<HostShared>(std::move(executor), queue)) {}

std::vector<std::string> HostState::drain() {
    std::vector<std::string> out;
    while (auto event = queue->try_pop()) out.push_back(host_event_json(*event));
    return out;
}

}  // namespace bv::client::testing
