#include "link_lab.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bv::client::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lan::testing::NamespaceProcess;

constexpr const char* server_program = BV_BINARY_DIR "/packages/core/register/bv_register_test_server";
constexpr const char* peer_program = BV_BINARY_DIR "/packages/core/client/bv_client_link_peer";
// The server's address as both sides reach it through their routers.
constexpr const char* server_ip = "198.18.0.1";
// Generous hang guards: the slowest path (STUN, the relay, probing and the
// race) takes about 15 s.
constexpr auto guard = 90s;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines of one program up to the first that starts with `until`, kept in
// `transcript`; that line, or nothing.
std::optional<std::string> read_until(NamespaceProcess& from, const std::string& until, Clock::time_point deadline,
                                      std::string& transcript, std::vector<std::string>* logs = nullptr,
                                      std::vector<std::string>* traces = nullptr) {
    while (auto line = from.read_line(deadline)) {
        if (line->starts_with("trace ")) {
            if (traces) traces->push_back(*line);
            continue;
        }
        transcript += "  " + *line + "\n";
        if (logs && line->starts_with("log ")) logs->push_back(line->substr(4));
        if (line->starts_with(until)) return line;
    }
    return std::nullopt;
}

}  // namespace

bool LinkAttempt::logged(const std::string& prefix) const {
    for (const auto& l : logs)
        if (l.starts_with(prefix)) return true;
    return false;
}

bool LinkAttempt::opened_to(const std::string& key) const {
    return !key.empty() && outcome.starts_with("opened key " + key + " ") && frame.ends_with(" size=1920x1080");
}

double LinkAttempt::frame_ms() const {
    const auto at = frame.find("ms=");
    return at == std::string::npos ? -1 : std::atof(frame.c_str() + at + 3);
}

std::vector<std::string> LinkLab::peer_args(const char* role, const std::string& folder) const {
    std::filesystem::create_directories(folder);
    std::vector<std::string> a{peer_program, "--role", role,     "--server", std::string(server_ip) + ":" + port_,
                               "--ca",       ca_,      "--root", root_,      "--folder",
                               folder};
    const auto stun = lab_->stun_args();
    a.insert(a.end(), stun.begin(), stun.end());
    return a;
}

std::expected<std::unique_ptr<LinkLab>, std::string> LinkLab::start(const std::string& display, Nat host_nat,
                                                                    Nat controller_nat,
                                                                    std::vector<std::string> server_args) {
    std::unique_ptr<LinkLab> self(new LinkLab);
    auto lab = lan::testing::NatLab::build(host_nat, controller_nat);
    if (!lab) return std::unexpected("building the namespaces: " + lab.error());
    self->lab_ = std::move(*lab);
    const auto& dir = self->lab_->dir;
    const auto deadline = Clock::now() + guard;

    std::vector<std::string> args{server_program, "--cert-ip", server_ip};
    args.insert(args.end(), server_args.begin(), server_args.end());
    auto server = NamespaceProcess::start(self->lab_->public_side(), args, (dir / "server.err").string());
    if (!server) return std::unexpected(server.error());
    self->server_.emplace(std::move(*server));
    auto first = self->server_->read_line(deadline);
    if (!first) return std::unexpected("the server said nothing: " + file_text(dir / "server.err"));
    std::istringstream words(*first);
    std::string word;
    words >> word >> self->port_ >> word >> self->root_ >> word >> self->ca_;

    auto host_args = self->peer_args("host", (dir / "host").string());
    host_args.insert(host_args.end(), {"--display", display});
    auto host = NamespaceProcess::start(self->lab_->host(), host_args, (dir / "host.err").string());
    if (!host) return std::unexpected(host.error());
    self->host_.emplace(std::move(*host));
    auto& lines = self->host_lines_;
    if (auto line = read_until(*self->host_, "identity ", deadline, lines)) self->host_key_ = line->substr(9);
    if (auto line = read_until(*self->host_, "partner ", deadline, lines)) self->partner_ = line->substr(8);
    if (self->partner_.empty() || self->partner_ == "none" ||
        !read_until(*self->host_, R"(event {"event":"link","rtt_ms":null,"state":"up"})", deadline, lines))
        return std::unexpected("the host's line did not come up\n" + self->transcript());
    return self;
}

LinkLab::~LinkLab() {
    if (host_) {
        host_->close_input();
        host_->wait_exit(Clock::now() + 10s);
    }
    host_.reset();
    server_.reset();
    lab_.reset();
}

LinkAttempt LinkLab::connect(std::vector<std::string> args) {
    LinkAttempt out;
    const auto& dir = lab_->dir;
    const auto name = "controller" + std::to_string(++controllers_);
    auto all = peer_args("controller", (dir / name).string());
    all.insert(all.end(), {"--partner", partner_});
    all.insert(all.end(), args.begin(), args.end());
    const auto err = dir / (name + ".err");
    auto controller = NamespaceProcess::start(lab_->controller(), all, err.string());
    if (!controller) {
        out.transcript = controller.error();
        return out;
    }
    const auto deadline = Clock::now() + guard;
    if (auto line = read_until(*controller, "outcome ", deadline, out.transcript, &out.logs, &out.traces))
        out.outcome = line->substr(8);
    if (out.outcome.starts_with("opened "))
        if (auto line = read_until(*controller, "frame ", deadline, out.transcript, nullptr, &out.traces))
            out.frame = *line;
    controller->wait_exit(deadline);
    // The host's lines so far, so that its pipe never fills; its marks
    // from before this controller's start belong to an earlier attempt.
    const auto started = out.traces.empty() ? std::string() : out.traces.front();
    std::vector<std::string> host_traces;
    while (auto line = host_->read_line(Clock::now() + 30ms)) {
        if (line->starts_with("trace "))
            host_traces.push_back(*line);
        else
            host_lines_ += "  " + *line + "\n";
    }
    const auto ns = [](const std::string& trace) { return std::atoll(trace.c_str() + 6); };
    for (auto& t : host_traces)
        if (started.empty() || ns(t) >= ns(started)) out.traces.push_back(std::move(t));
    out.transcript = "controller:\n" + out.transcript + "  " + controller->state() + "\n  stderr: " +
                     file_text(err) + "\n" + transcript();
    return out;
}

std::string LinkLab::host_log() const { return file_text(lab_->dir / "host" / "host.log"); }

std::string LinkLab::transcript() const {
    return "host:\n" + host_lines_ + "  stderr: " + file_text(lab_->dir / "host.err") + "\nhost.log:\n" + host_log() +
           "server stderr: " + file_text(lab_->dir / "server.err") + "\n";
}

}  // namespace bv::client::testing
