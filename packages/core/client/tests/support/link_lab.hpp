#pragma once
// The lan package's NAT lab with the link service in it: the test
// registration server in the public namespace beside the STUN servers, a
// whole host from its HostConfig behind router 1 (registered, its line up,
// serving the given X server's screen) and controllers behind router 2, each a link peer
// program of its own that connects through the server by partner id.

#include "support/nat_lab.hpp"
#include "support/netns.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv::client::testing {

using lan::testing::Nat;

// One controller's connection, as its program told it.
struct LinkAttempt {
    std::vector<std::string> logs;  // what its connection logged
    std::string outcome;            // "opened key <hex> ms <n>" or "failed <text>"
    std::string frame;              // "frame ms=<n> size=<w>x<h>" after an opened outcome
    std::string transcript;
    // "trace <ns> <h|c> <mark>" of both sides, on the machine's steady
    // clock; the host's from this attempt's start on.
    std::vector<std::string> traces;

    bool logged(const std::string& prefix) const;
    // Opened to the host with `key`, and its screen shown.
    bool opened_to(const std::string& key) const;
    // The first frame's time from the connect call; negative without one.
    double frame_ms() const;
};

class LinkLab {
public:
    // The lab, the server (with `server_args` added) and the host up to its
    // line; the error says what did not come.
    static std::expected<std::unique_ptr<LinkLab>, std::string> start(const std::string& display, Nat host_nat,
                                                                      Nat controller_nat,
                                                                      std::vector<std::string> server_args = {});
    ~LinkLab();

    // One controller program from start to its end (`args` added, e.g.
    // "--token good-token").
    LinkAttempt connect(std::vector<std::string> args = {});

    const std::string& host_key() const { return host_key_; }
    // What the host and the server said, and host.log so far.
    std::string host_log() const;
    std::string transcript() const;

private:
    LinkLab() = default;
    std::vector<std::string> peer_args(const char* role, const std::string& folder) const;

    std::unique_ptr<lan::testing::NatLab> lab_;
    std::optional<lan::testing::NamespaceProcess> server_, host_;
    std::string port_, root_, ca_, partner_, host_key_, host_lines_;
    int controllers_ = 0;
};

}  // namespace bv::client::testing
