#include <bv/client/host/host.hpp>

#include <bv/base/protobuf.hpp>
#include <bv/client/host/admission_tally.hpp>
#include <bv/client/host/connection_log.hpp>
#include <bv/client/identity_file.hpp>
#include <bv/client/host/prompts.hpp>
#include <bv/client/host/serve.hpp>
#include <bv/client/host/trust_store.hpp>
#include <bv/crypto/lockout.hpp>
#include <bv/media/av.hpp>
#include <bv/media/probe.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/peer_text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <climits>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace bv::client {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

// A temporary of a store's replace ("<store>.<pid>.<16 hex digits>.tmp")
// left by a process that is gone: a kill between writing and renaming. It may
// hold a private key nobody uses. Those of a live process are its own.
bool stale_temporary(const std::string& name) {
    constexpr std::string_view tail = ".tmp";
    if (name.size() < tail.size() + 19 || !name.ends_with(tail)) return false;
    const auto body = std::string_view(name).substr(0, name.size() - tail.size());
    const auto hex_dot = body.size() - 17;
    if (body[hex_dot] != '.') return false;
    for (char c : body.substr(hex_dot + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const auto pid_dot = body.rfind('.', hex_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0 || pid_dot + 1 == hex_dot || hex_dot - pid_dot > 11) return false;
    long long pid = 0;
    for (char c : body.substr(pid_dot + 1, hex_dot - pid_dot - 1)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void remove_stale_temporaries(const std::filesystem::path& dir) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (stale_temporary(entry.path().filename().native())) std::filesystem::remove(entry.path(), ignored);
}

using Clock = std::chrono::steady_clock;

// How long a stop gives the agent's accept loop to see its receiver gone,
// and the agent's last connections to let go of its socket.
constexpr auto accept_loop_stop_wait = 1s;
constexpr auto socket_release_wait = 3s;

std::optional<std::string> usable_name(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (!base::utf8_scalar_count(text)) return std::nullopt;
    return text;
}

std::string system_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

bool only_white_space(std::string_view text) { return reg::trim_white_space(text).empty(); }

void wipe_text(std::string& text) {
    base::wipe(text.data(), text.size());
    text.clear();
}

awaitable<std::optional<std::string>> probe_video(runtime::Runtime& rt, std::string display) {
    auto probe = [display = std::move(display)] {
        return display.empty() ? media::probe_video_support() : media::probe_video_support(display, "libx264");
    };
    try {
        co_return co_await rt.run_blocking(std::move(probe));
    } catch (const std::exception& e) {
        co_return std::optional<std::string>(e.what());
    }
}

// One wait of the command loop. Nothing: cancelled before a command came.
awaitable<std::optional<HostCommand>> next_command(HostCommandQueue& commands) {
    try {
        auto command = co_await commands.receive();
        // Every sender gone counts as a stop.
        if (!command) co_return HostCommand{HostStop{}};
        co_return std::move(command);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

struct AgentNext {
    bool got = false;                  // false: cancelled first
    std::optional<lan::AgentEvent> event;  // none: the queue has ended
};

awaitable<AgentNext> next_agent_event(lan::AgentEventReceiver* events) {
    try {
        if (events == nullptr) {
            // The queue has ended: wait until cancelled.
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
            co_return AgentNext{};
        }
        auto event = co_await events->receive();
        co_return AgentNext{true, std::move(event)};
    } catch (const std::exception&) {
        co_return AgentNext{};
    }
}

// The agent's arrivals and refusals into both logs through the tally, whose
// seconds tally_seconds ends.
class AdmissionLines {
public:
    AdmissionLines(std::shared_ptr<HostShared> shared, std::shared_ptr<ConnectionLog> connections)
        : shared_(std::move(shared)), connections_(std::move(connections)) {}

    // Writes the event's own lines unless the tally counts it as a repeat.
    void note(const lan::AgentEvent& event) {
        if (auto tallied = tallied_event(event)) {
            std::lock_guard lock(mutex_);
            if (!tally_.count(*tallied)) return;
        }
        if (connections_) log_agent_event(*connections_, event);
        if (auto text = agent_event_host_text(event)) host_log(*shared_, *text);
    }

    void end_second() {
        std::vector<AdmissionTally::Repeats> repeats;
        {
            std::lock_guard lock(mutex_);
            repeats = tally_.end_second();
        }
        for (const auto& r : repeats) {
            if (connections_) log_repeats(*connections_, r);
            host_log(*shared_, repeats_host_text(r));
        }
    }

private:
    std::shared_ptr<HostShared> shared_;
    std::shared_ptr<ConnectionLog> connections_;
    std::mutex mutex_;
    AdmissionTally tally_;
};

awaitable<void> tally_seconds(std::shared_ptr<AdmissionLines> lines) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(1s);
        co_await timer.async_wait(asio::use_awaitable);
        lines->end_second();
    }
}

// Everything the host main task keeps for the life of the host.
class HostMain {
public:
    HostMain(HostConfig config, std::shared_ptr<HostShared> shared, std::shared_ptr<HostCommandQueue> commands,
             HostOptions options, runtime::Executor executor)
        : config_(std::move(config)),
          shared_(std::move(shared)),
          commands_(std::move(commands)),
          options_(std::move(options)),
          dir_(config_.dir),
          registration_(executor),
          tasks_(executor),
          seconds_(executor),
          serving_(rt().executor()) {}

    ~HostMain() {
        if (config_.password) wipe_text(*config_.password);
    }

    awaitable<void> run() {
        const bool started = co_await start();
        if (!started) co_return;
        co_await command_loop();
        co_await stop();
    }

private:
    HostShared& host() { return *shared_; }
    runtime::Runtime& rt() { return *options_.rt; }

    void fail(std::string text) { emit_host_event(host(), event::Error{std::move(text)}); }

    // Steps up to "ready"; false when one of them ended the host.
    awaitable<bool> start() {
        remove_stale_temporaries(dir_);
        auto loaded = load_identity(dir_);
        if (!loaded) {
            fail(loaded.error());
            co_return false;
        }
        tls_ = std::make_shared<const crypto::TlsIdentity>(std::move(*loaded));
        key_ = tls_->identity.public_key();
        open_host_log(host(), dir_ / "host.log");
        // The codec libraries' own complaints, instead of standard error; a
        // line break in them must not forge a log line.
        codec_log_.emplace([shared = shared_](std::string_view line) {
            host_log(*shared, "codec     " + session::sanitize_peer_text(line));
        });
        host_log(host(), "identity  " + fingerprint_text(key_));
        // X has no per-process DPI setting: capture works in device pixels.

        name_ = config_.name && !only_white_space(*config_.name) ? *config_.name : computer_name();
        // Controllers refuse a host whose name is longer.
        if (auto keep = base::utf8_prefix_size(name_, max_announced_name); keep && *keep < name_.size()) {
            name_.resize(*keep);
            host_log(host(), "name      cut to " + std::to_string(max_announced_name) + " characters: " + name_);
        }
        base::SecretBytes password =
            config_.password && !config_.password->empty() ? base::SecretBytes(base::as_bytes(*config_.password))
                                                            : random_code();
        if (config_.password) wipe_text(*config_.password);
        auto records = co_await set_host_password(key_, password, rt());
        if (!records) {
            fail(records.error());
            co_return false;
        }
        records_ = std::move(*records);
        {
            std::lock_guard lock(host().password_mutex);
            host().password = std::move(password);
        }

        video_refusal_ = co_await probe_video(rt(), options_.x_display);
        input_allowed_ = config_.input;
        if (!video_refusal_)
            features_ = host_features(input_allowed_);
        else
            host_log(host(), "video     not available: " + *video_refusal_);

        if (config_.server && !only_white_space(*config_.server))
            server_ = std::string(reg::trim_white_space(*config_.server));
        const std::string bind_text = config_.bind ? *config_.bind
                                      : server_ && reg::is_link_service(*server_) ? "::"
                                                                                  : "0.0.0.0";
        boost::system::error_code bad;
        const auto ip = asio::ip::make_address(bind_text, bad);
        if (bad) {
            fail("Not an address to listen on: " + bind_text);
            co_return false;
        }

        auto trust = read_lines_file(dir_ / "controllers.txt");
        if (!trust) {
            fail("controllers.txt: " + trust.error().display());
            co_return false;
        }
        trust_ = std::move(*trust);

        if (!listen(ip)) co_return false;

        connections_ = [&]() -> std::shared_ptr<ConnectionLog> {
            auto log = open_connection_log(dir_ / "connections.log");
            return log ? *log : nullptr;
        }();
        admission_lines_ = std::make_shared<AdmissionLines>(shared_, connections_);
        seconds_.spawn(tally_seconds(admission_lines_));
        std::optional<std::string> token;
        if (config_.token && !config_.token->empty()) token = config_.token;
        auto [token_sender, token_receiver] = make_token_channel(rt().executor(), std::move(token));
        token_.emplace(std::move(token_sender));

        if (!server_) {
            emit_ready(host(), std::nullopt, std::nullopt, bound_);
            co_return true;
        }
        auto second = crypto::identity_from_pkcs8(tls_->identity.pkcs8());
        if (!second) {
            fail(second.error().display());
            co_return false;
        }
        Registration registration{
            .server_address = *server_,
            .data_dir = dir_,
            .identity = std::move(*second),
            .name = name_,
            .server_pin = config_.server_pin,
            .line_details = line_details_,
            .agent_record = agent_record_,
            .host_log = shared_,
            .token = std::move(token_receiver),
            .identity_key = key_,
            .agent_handle = agent_socket_,
            .port = bound_.port(),
            .link = options_.link,
        };
        co_await first_registration(std::move(registration));
        co_return true;
    }

    // The first pass, bounded, whatever its outcome "ready", then the loop.
    awaitable<void> first_registration(Registration registration) {
        const auto& server = registration.server_address;
        auto pass = send_hello(registration);
        auto outcome = co_await runtime::with_timeout(first_registration_limit, std::move(pass));
        std::uint64_t heartbeat_s = 0;
        const std::string later = ". Trying again; on the LAN this computer can be reached at its address.";
        if (!outcome) {
            fail(server + " did not answer in time" + later);
        } else if (!*outcome) {
            // The failure's own full stop is the sentence's.
            std::string_view why = outcome->error();
            if (why.ends_with('.')) why.remove_suffix(1);
            fail("Not registered with " + server + ": " + std::string(why) + later);
        } else {
            heartbeat_s = **outcome;
        }
        const bool registered = outcome && *outcome;
        emit_ready(host(), registration.partner_id, server, bound_);
        registration_.spawn(register_host(registered, heartbeat_s, std::move(registration), bound_));
    }

    lan::AgentSetup agent_setup() const {
        lan::AgentSetup setup;
        setup.config.agent_name = name_;
        setup.config.capabilities = features_;
        setup.config.allowed_permissions = host_allowed_permissions;
        setup.admission_timeout = host_handshake_limit;
        setup.tls_identity = tls_;
        setup.password_records = records_;
        setup.lockout = crypto::new_lockout(dir_ / "lockout.txt", crypto::host_lockout_policy);
        setup.trust_store = trust_;
        setup.prompt = prompt_function(shared_);
        return setup;
    }

    // The configured port or the next four (one try for port 0, whose port
    // the system picks); false when the host ended.
    bool listen(const asio::ip::address& ip) {
        const std::uint32_t first = config_.port.value_or(default_host_port);
        const std::uint32_t last = first == 0 ? 0 : std::min<std::uint32_t>(first + host_port_tries - 1, 65535);
        std::string last_refusal;
        std::optional<lan::Agent> agent;
        for (std::uint32_t port = first; port <= last && !agent; ++port) {
            auto started = lan::start_agent(rt().executor(), lan::SocketAddress(ip, static_cast<std::uint16_t>(port)),
                                            true, true, agent_setup());
            if (started) {
                agent.emplace(std::move(*started));
                break;
            }
            const auto& error = started.error();
            const bool taken = error.kind == lan::AgentError::Kind::Socket &&
                               (error.error == std::errc::address_in_use || error.error == std::errc::permission_denied);
            if (!taken) {
                fail("This computer cannot listen: " + error.display());
                return false;
            }
            const auto text = error.error.message();
            host_log(host(), "listen    port " + std::to_string(port) + " taken: " + text);
            last_refusal = "port " + std::to_string(port) + ": " + text;
        }
        if (!agent) {
            fail("Ports " + std::to_string(first) + " to " + std::to_string(last) + " are taken (" + last_refusal +
                 "): close the other program using them.");
            return false;
        }
        bound_ = agent->local_addr;
        // Port 0 asks for the system's choice, which is no taken port.
        if (first != 0 && bound_.port() != first)
            emit_host_event(host(), event::Status{"Port " + std::to_string(first) + " is taken: listening on port " +
                                                  std::to_string(bound_.port()) + " instead."});
        host_log(host(), "listening " + lan::socket_address_text(bound_) + " (QUIC on UDP, TCP fallback)");

        agent_record_ = agent->shared;
        const bool refuse = !config_.allow;
        agent_record_->update([refuse](lan::AgentLive& live) { live.refuse_all = refuse; });
        line_details_ = lan::agent_handle(*agent);
        agent_socket_ = agent->nat_socket;
        endpoint_ = agent->endpoint;
        auto [sender, receiver] = lan::make_agent_events(rt().executor());
        agent_events_.emplace(std::move(receiver));
        tasks_.spawn(lan::agent_accept_loop(std::move(*agent), std::move(sender)));
        return true;
    }

    awaitable<void> command_loop() {
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            auto [order, command_error, command, event_error, next] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, next_command(*commands_), asio::deferred),
                    asio::co_spawn(executor, next_agent_event(agent_events_ ? &*agent_events_ : nullptr),
                                   asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)command_error;
            (void)event_error;
            // Both may have arrived together: each is handled, in the order
            // they came, so neither is lost.
            for (const auto which : order) {
                if (which == 1 && next.got) {
                    if (!next.event)
                        agent_events_.reset();
                    else
                        on_agent_event(std::move(*next.event));
                } else if (which == 0 && command) {
                    if (std::holds_alternative<HostStop>(*command)) co_return;
                    co_await apply(std::move(std::get<Settings>(*command)));
                }
            }
        }
    }

    void on_agent_event(lan::AgentEvent event) {
        if (admission_lines_) admission_lines_->note(event);
        if (auto* admitted = std::get_if<lan::AgentEvent::Admitted>(&event.value)) serve(std::move(admitted->session));
    }

    void serve(std::unique_ptr<lan::AdmittedSession> session) {
        auto [end_send, end_receive] = runtime::OneShot<std::monostate>::make(rt().executor());
        std::optional<SessionEndSignal> previous;
        {
            std::lock_guard lock(host().session_end_mutex);
            previous = std::exchange(host().session_end, std::move(end_send));
        }
        // Dropped outside the lock: that ends the previous session.
        previous.reset();
        ServeArgs args{std::move(session), std::move(end_receive), shared_, connections_, input_allowed_,
                       video_refusal_, options_.x_display, options_.rt};
        serving_.spawn(serve_controller(std::move(args)));
    }

    awaitable<void> apply(Settings settings) {
        if (settings.allow) {
            const bool allow = *settings.allow;
            agent_record_->update([allow](lan::AgentLive& live) { live.refuse_all = !allow; });
            host_log(host(), std::string("settings  incoming control ") + (allow ? "allowed" : "refused"));
        }
        std::optional<base::SecretBytes> fresh;
        if (auto* text = std::get_if<std::string>(&settings.password)) {
            if (text->empty())
                fail("The password cannot be empty.");
            else
                fresh.emplace(base::as_bytes(*text));
            wipe_text(*text);
        } else if (std::holds_alternative<Settings::NewPassword>(settings.password)) {
            fresh = random_code();
        }
        if (fresh) {
            auto records = co_await set_host_password(key_, *fresh, rt());
            if (records) {
                records_ = std::move(*records);
                agent_record_->update([records = records_](lan::AgentLive& live) { live.password_records = records; });
                std::string shown = secret_text(*fresh);
                {
                    std::lock_guard lock(host().password_mutex);
                    host().password = std::move(*fresh);
                }
                emit_host_event(host(), event::Password{shown});
                wipe_text(shown);
            } else {
                fail(records.error());
            }
        }
        // Always published: the registration loop wakes even for the same value.
        if (settings.token && token_) token_->publish(*settings.token);
    }

    awaitable<void> stop() {
        agent_record_->update([](lan::AgentLive& live) { live.refuse_all = true; });
        host().stopping.close();
        end_host_session(host());
        // Every serving task, also one still closing an earlier session: each
        // holds its session's sockets and media threads.
        auto served = serving_.wait_empty();
        if (!co_await runtime::with_timeout(serving_stop_wait, std::move(served))) {
            // Cancelled, a task still ends its media and drops its session.
            serving_.abort();
            co_await serving_.wait_empty();
        }
        withdraw_prompts(host());
        // The counts of the last second are not lost.
        seconds_.abort();
        co_await seconds_.wait_empty();
        if (admission_lines_) admission_lines_->end_second();
        admission_lines_.reset();
        host_log(host(), "stopped");

        registration_.abort();
        co_await registration_.wait_empty();
        token_.reset();
        connections_.reset();
        // Without its receiver the accept loop ends and lets go of the agent.
        agent_events_.reset();
        auto ended = tasks_.wait_empty();
        const auto loop_ended = co_await runtime::with_timeout(accept_loop_stop_wait, std::move(ended));
        if (!loop_ended) {
            tasks_.abort();
            co_await tasks_.wait_empty();
        }
        // Connections still closing would hold the agent's socket open.
        if (endpoint_) endpoint_->shutdown(0);
        endpoint_.reset();
        line_details_.reset();
        co_await released(agent_socket_);
        // Dropped, the socket would close on its strand after the stop has
        // returned; its last holder closes it now.
        if (agent_socket_ && agent_socket_.use_count() == 1) co_await agent_socket_->close();
        agent_socket_.reset();
        agent_record_.reset();
    }

    // Waits (a while at most) until this is the socket's last holder, so that
    // it closes with the host's stop rather than after it.
    static awaitable<void> released(const lan::NatSocketPtr& socket) {
        if (!socket) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (auto until = Clock::now() + socket_release_wait; socket.use_count() > 1 && Clock::now() < until;) {
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    HostConfig config_;
    std::shared_ptr<HostShared> shared_;
    std::shared_ptr<HostCommandQueue> commands_;
    HostOptions options_;
    std::filesystem::path dir_;

    std::shared_ptr<const crypto::TlsIdentity> tls_;
    crypto::PublicKey key_{};
    std::string name_;
    SharedPasswordRecords records_;
    std::optional<std::string> video_refusal_;
    bool input_allowed_ = true;
    std::vector<std::string> features_;
    std::optional<std::string> server_;
    std::shared_ptr<TrustStore> trust_;

    lan::SocketAddress bound_;
    std::shared_ptr<lan::AgentShared> agent_record_;
    std::optional<lan::AgentHandle> line_details_;
    lan::NatSocketPtr agent_socket_;
    std::optional<session::quic::Endpoint> endpoint_;
    std::optional<lan::AgentEventReceiver> agent_events_;
    std::shared_ptr<ConnectionLog> connections_;
    std::shared_ptr<AdmissionLines> admission_lines_;
    std::optional<media::AvLogSink> codec_log_;
    std::optional<TokenSender> token_;

    runtime::TaskGroup registration_;  // the registration loop
    runtime::TaskGroup tasks_;         // the accept loop
    runtime::TaskGroup seconds_;       // ends the seconds of the admission tally
    runtime::TaskGroup serving_;       // the serving tasks, one per admitted controller
};

}  // namespace

std::string computer_name(const char* computer, const char* host, const std::string& system_host) {
    if (auto name = usable_name(computer)) return *name;
    if (auto name = usable_name(host)) return *name;
    if (auto name = usable_name(system_host.c_str())) return *name;
    return "This computer";
}

std::string computer_name() {
    return computer_name(std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"), system_host_name());
}

base::SecretBytes random_code(const std::function<std::uint8_t()>& next_byte) {
    base::SecretBytes code(random_code_length);
    for (std::size_t n = 0; n < random_code_length;) {
        const std::uint8_t byte = next_byte();
        // 248 = 8 x 31: above it the characters would not be equally likely.
        if (byte > 247) continue;
        code.data()[n++] = static_cast<std::uint8_t>(random_code_alphabet[byte % random_code_alphabet.size()]);
    }
    return code;
}

base::SecretBytes random_code() {
    return random_code([] {
        std::uint8_t byte = 0;
        crypto::random_bytes({&byte, 1});
        return byte;
    });
}

std::vector<std::string> host_features(bool input_allowed) {
    std::vector<std::string> features{"video-h264/1"};
    if (input_allowed) features.emplace_back("input/1");
    for (const char* more : {"display-next/1", "cursor-shape/1", "cursor-position/1"}) features.emplace_back(more);
    return features;
}

awaitable<std::expected<SharedPasswordRecords, std::string>> set_host_password(crypto::PublicKey identity_key,
                                                                              base::SecretBytes password,
                                                                              runtime::Runtime& rt) {
    using Result = std::expected<SharedPasswordRecords, std::string>;
    auto work = [identity_key, password = std::move(password)]() -> Result {
        auto records = crypto::new_password_records(identity_key);
        auto registered = crypto::opaque_register(records, crypto::password_slot_random, password.view());
        if (!registered) return std::unexpected("The password could not be set: " + registered.error().display());
        return std::make_shared<const crypto::PasswordRecords>(std::move(records));
    };
    try {
        co_return co_await rt.run_blocking(std::move(work));
    } catch (const std::exception& e) {
        co_return Result(std::unexpected(std::string(e.what())));
    }
}

awaitable<void> run_host(HostConfig config, std::shared_ptr<HostShared> shared,
                         std::shared_ptr<HostCommandQueue> commands, HostOptions options) {
    HostMain host(std::move(config), std::move(shared), std::move(commands), std::move(options),
                  co_await asio::this_coro::executor);
    co_await host.run();
}

HostRun start_host(HostConfig config, HostOptions options) {
    auto& rt = *options.rt;
    auto events = std::make_shared<HostEventQueue>();
    auto shared = std::make_shared<HostShared>(rt.executor(), events);
    auto queue = std::make_shared<HostCommandQueue>(rt.executor(), std::numeric_limits<std::size_t>::max());
    HostCommandSender sender(queue);
    auto task = run_host(std::move(config), shared, std::move(queue), std::move(options));
    auto finished = asio::co_spawn(rt.make_strand(), std::move(task), asio::use_future).share();
    return HostRun{std::move(events), std::move(sender), std::move(shared), std::move(finished)};
}

bool send_host_command(const HostRun& run, HostCommand command) {
    return run.commands.queue().try_send(std::move(command));
}

}  // namespace bv::client
