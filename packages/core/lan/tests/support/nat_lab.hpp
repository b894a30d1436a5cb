#pragma once
// A lab of real Linux NAT in network namespaces: a "public" namespace with
// two STUN servers (coturn on 198.18.0.1 and 198.18.0.2), two router
// namespaces masquerading for a private namespace each (site 1 at
// 10.1.0.2 behind 198.18.1.2, site 2 at 10.2.0.2 behind 198.18.2.2).
//
// An easy NAT is plain masquerade, which keeps the source port for every
// destination; a hard NAT maps each destination to a fresh random port, so
// the two STUN servers see two different ports. Both routers drop
// unsolicited traffic from outside, as home routers do.

#include "netns.hpp"
#include "stun_peers.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bv::lan::testing {

enum class Nat { Easy, Hard };

// The router's nftables ruleset for that kind of NAT.
std::string router_rules(Nat nat);

// Site 1 holds the host, site 2 the controller. Torn down in order: the
// STUN servers first, then the thread that started them, then the
// namespaces (and with them every link, route and ruleset).
struct NatLab {
    std::string prefix;
    std::filesystem::path dir;
    std::vector<NetNamespace> namespaces;  // public, router 1, host, router 2, controller
    std::unique_ptr<NamespaceThread> public_thread;
    std::vector<Coturn> stun;

    const NetNamespace& public_side() const { return namespaces[0]; }
    const NetNamespace& host() const { return namespaces[2]; }
    const NetNamespace& controller() const { return namespaces[4]; }
    // "--stun HOST:PORT" for each server.
    std::vector<std::string> stun_args() const;

    ~NatLab();
    static std::expected<std::unique_ptr<NatLab>, std::string> build(Nat host_nat, Nat controller_nat);
};

}  // namespace bv::lan::testing
