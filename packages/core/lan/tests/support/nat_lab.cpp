/*
 * Builds and tears down the network that the NAT tests run in. NatLab::build creates five
 * namespaces, links each site's peer to its router and each router to the public side, loads
 * router_rules on the routers, and last starts the two STUN servers on a thread inside the public
 * namespace. A failed step returns its error, and dropping the half-built lab runs the destructor,
 * which removes what exists so far.
 */
#include "nat_lab.hpp"

namespace bv::lan::testing {

// The two kinds differ in one word: Hard appends fully-random to masquerade, Easy leaves it out.
// The forward chain drops only new connections from wan, so replies to a peer's own traffic still
// get in.
std::string router_rules(Nat nat) {
    // The input rule also keeps a peer's early punch from becoming a
    // tracked connection to the router itself, which would take the port
    // the router's own mapping needs.
    return std::string("table ip nat {\n"
                       " chain postrouting {\n"
                       "  type nat hook postrouting priority srcnat; policy accept;\n"
                       "  oifname \"wan\" masquerade") +
           (nat == Nat::Hard ? " fully-random" : "") +
           "\n }\n}\n"
           "table inet filter {\n"
           " chain input {\n"
           "  type filter hook input priority filter; policy accept;\n"
           "  iifname \"wan\" ct state new drop\n"
           " }\n"
           " chain forward {\n"
           "  type filter hook forward priority filter; policy accept;\n"
           "  iifname \"wan\" ct state new drop\n"
           " }\n"
           "}\n";
}

// One setup step of NatLab::build; the first failure ends the build.
#define TRY(expr)                                                              \
    do {                                                                       \
        if (auto done_ = (expr); !done_) return std::unexpected(done_.error()); \
    } while (0)

std::vector<std::string> NatLab::stun_args() const {
    std::vector<std::string> out;
    // Flag and value go in as two separate arguments, so two servers give four strings.
    for (const auto& s : stun) out.insert(out.end(), {"--stun", s.host_and_port()});
    return out;
}

NatLab::~NatLab() {
    stun.clear();
    public_thread.reset();
    namespaces.clear();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::expected<std::unique_ptr<NatLab>, std::string> NatLab::build(Nat host_nat, Nat controller_nat) {
    auto lab = std::make_unique<NatLab>();
    lab->prefix = unique_netns_prefix();
    // The folder shares the prefix with the namespaces, so remove_stale_runs also finds it after a
    // crashed run.
    lab->dir = std::filesystem::temp_directory_path() / lab->prefix;
    std::filesystem::create_directories(lab->dir);
    for (const char* role : {"pub", "r1", "h", "r2", "c"}) {
        auto ns = NetNamespace::create(lab->prefix + role);
        if (!ns) return std::unexpected(ns.error());
        lab->namespaces.push_back(std::move(*ns));
    }
    const auto& pub = lab->namespaces[0];
    TRY(pub.ip({"addr", "add", "198.18.0.1/32", "dev", "lo"}));
    TRY(pub.ip({"addr", "add", "198.18.0.2/32", "dev", "lo"}));
    TRY(pub.sysctl("net.ipv4.ip_forward", "1"));
    for (int site = 1; site <= 2; ++site) {
        // Following the role order above, site 1 uses namespaces 1 (router) and 2 (peer), site 2
        // uses 3 and 4.
        const auto& router = lab->namespaces[std::size_t(site * 2 - 1)];
        const auto& peer = lab->namespaces[std::size_t(site * 2)];
        const auto s = std::to_string(site);
        TRY(add_veth(pub, "site" + s, "198.18." + s + ".1/24", router, "wan", "198.18." + s + ".2/24"));
        TRY(add_veth(router, "lan", "10." + s + ".0.1/24", peer, "eth0", "10." + s + ".0.2/24"));
        TRY(router.ip({"route", "add", "default", "via", "198.18." + s + ".1"}));
        // The public side has no route to the 10.x networks, so replies reach a peer only because
        // its router masquerades.
        TRY(peer.ip({"route", "add", "default", "via", "10." + s + ".0.1"}));
        TRY(router.sysctl("net.ipv4.ip_forward", "1"));
        TRY(router.nft(router_rules(site == 1 ? host_nat : controller_nat)));
    }
    auto thread = NamespaceThread::enter(pub);
    if (!thread) return std::unexpected(thread.error());
    lab->public_thread = std::move(*thread);
    // Two server IPs, so that a hard NAT shows two mappings.
    auto servers = lab->public_thread->run([]() -> std::expected<std::vector<Coturn>, std::string> {
        std::vector<Coturn> out;
        for (const char* ip : {"198.18.0.1", "198.18.0.2"}) {
            std::string why;
            auto server = Coturn::start(ip, why);
            if (!server) return std::unexpected(why);
            out.push_back(std::move(*server));
        }
        return out;
    });
    if (!servers) return std::unexpected(servers.error());
    lab->stun = std::move(*servers);
    return lab;
}

}  // namespace bv::lan::testing
