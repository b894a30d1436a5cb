#pragma once
// A host's shared state over a scratch folder, with its event queue.

#include <bv/client/host/host_shared.hpp>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace bv::client::testing {

// A fresh folder under the build tree, removed again by the destructor.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

struct HostState {
    explicit HostState(runtime::Executor executor);
    std::shared_ptr<HostEventQueue> queue = std::make_shared<HostEventQueue>();
    std::shared_ptr<HostShared> shared;
    // The JSON texts of every event queued so far, in order.
    std::vector<std::string> drain();
};

}  // namespace bv::client::testing
