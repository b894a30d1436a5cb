#include <bv/client/host/connection_log.hpp>

#include <bv/base/bytes.hpp>
#include <bv/base/protobuf.hpp>
#include <bv/client/host/host_shared.hpp>
#include <bv/session/control.hpp>
#include <bv/session/peer_text.hpp>

#include <algorithm>

namespace bv::client {

namespace {

std::uint64_t highest_in_file(const std::filesystem::path& path) {
    auto content = crypto::read_state_file(path);
    if (!content || !*content) return 0;
    return highest_session_number(base::as_chars(**content));
}

std::string transport_word(lan::Transport transport) { return transport == lan::Transport::Tcp ? "tcp" : "quic"; }

}  // namespace

void ConnectionLog::write_line(std::optional<std::uint64_t> session, std::string_view word, std::string_view details) {
    std::string line = connection_time_text(unix_seconds_now());
    line.push_back('\t');
    line.append(session ? "session " + std::to_string(*session) : "-").push_back('\t');
    line.append(word).push_back('\t');
    line.append(details).push_back('\n');
    file_.write(line);
}

std::uint64_t highest_session_number(std::string_view text) {
    if (!base::utf8_scalar_count(text)) return 0;
    std::uint64_t highest = 0;
    for (auto line : crypto::split_state_lines(text)) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto field = line.substr(tab + 1);
        field = field.substr(0, field.find('\t'));
        constexpr std::string_view prefix = "session ";
        if (!field.starts_with(prefix)) continue;
        const auto digits = field.substr(prefix.size());
        if (digits.empty() || digits.front() == '+') continue;
        if (auto n = crypto::parse_decimal(digits, UINT64_MAX)) highest = std::max(highest, *n);
    }
    return highest;
}

crypto::IoResult<std::shared_ptr<ConnectionLog>> open_connection_log(const std::filesystem::path& path) {
    auto log = std::make_shared<ConnectionLog>(path, 0);
    if (auto error = log->file_.open(path, connection_log_rotate_size))
        return std::unexpected(crypto::IoError::from_errno(error.value()));
    // After the open's rotation, which replaced an older ".1".
    log->last_session_ = std::max(highest_in_file(path), highest_in_file(LogFile::rotated_path(path)));
    return log;
}

void log_agent_event(ConnectionLog& log, const lan::AgentEvent& event) {
    if (const auto* ended = event.get<lan::AgentEvent::Ended>()) {
        log.write_line(std::nullopt, "not-opened",
                       "peer=" + lan::socket_address_text(ended->address) + " transport=" +
                           transport_word(ended->transport) + " code=" + error_code_word(ended->code));
    } else if (const auto* refused = event.get<lan::AgentEvent::TooManyStarts>()) {
        log.write_line(std::nullopt, "not-opened",
                       "peer=" + lan::socket_address_text(refused->address) + " transport=none code=too-many-starts");
    }
}

void log_repeats(ConnectionLog& log, const AdmissionTally::Repeats& repeats) {
    const auto& e = repeats.event;
    const auto more = " more=" + std::to_string(repeats.more);
    const auto peer = "peer=" + e.source.to_string();
    if (e.kind == TalliedEvent::Kind::Ended)
        log.write_line(std::nullopt, "not-opened",
                       peer + " transport=" + transport_word(e.transport) + " code=" + error_code_word(e.code) + more);
    else if (e.kind == TalliedEvent::Kind::TooManyStarts)
        log.write_line(std::nullopt, "not-opened", peer + " transport=none code=too-many-starts" + more);
}

LoggedSession::LoggedSession(LoggedSession&& other) noexcept
    : started_(other.started_), log_(std::move(other.log_)), number_(other.number_), closed_(other.closed_) {
    other.closed_ = true;
}

LoggedSession::~LoggedSession() {
    if (!closed_) close_with("code=unrecorded");
}

void LoggedSession::ended(std::uint32_t way, std::uint32_t value) {
    if (closed_) return;
    if (way == 0) close_with("by=us reason=" + reason_word(value));
    else if (way == 1) close_with("by=peer reason=" + reason_word(value));
    else close_with("code=" + error_code_word(value));
}

void LoggedSession::close_with(const std::string& details) {
    closed_ = true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    const char* word = details.starts_with("by=") ? "ended" : "lost";
    log_->write_line(number_, word, details + " after=" + elapsed_text(std::uint64_t(std::max<std::int64_t>(elapsed.count(), 0))));
}

LoggedSession session_opened(std::shared_ptr<ConnectionLog> log, const lan::SocketAddress& peer, bool tcp,
                             const crypto::PublicKey& key, std::string_view name, std::uint32_t permissions) {
    const auto number = log->take_session_number();
    std::string details = "peer=" + lan::socket_address_text(peer) + " transport=" + (tcp ? "tcp" : "quic") +
                          " key=" + base::to_hex(key);
    if (!name.empty()) details += " name=\"" + logged_name(name) + "\"";
    details += " permissions=" + permissions_text(permissions);
    log->write_line(number, "opened", details);
    return LoggedSession(std::move(log), number);
}

std::string connection_time_text(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds at{seconds(std::max<std::int64_t>(unix_seconds, 0))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), unsigned(time.hours().count()), unsigned(time.minutes().count()),
                  unsigned(time.seconds().count()));
    return text;
}

std::string elapsed_text(std::uint64_t seconds) {
    char text[48];
    const auto h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) std::snprintf(text, sizeof text, "%lluh%02llum%02llus", (unsigned long long)h, (unsigned long long)m, (unsigned long long)s);
    else if (m > 0) std::snprintf(text, sizeof text, "%llum%02llus", (unsigned long long)m, (unsigned long long)s);
    else std::snprintf(text, sizeof text, "%llus", (unsigned long long)s);
    return text;
}

std::string permissions_text(std::uint32_t bits) {
    static constexpr const char* words[] = {"input",     "clipboard", "sound",   "chat",    "file-receive",
                                            "file-send", "privacy",   "restart", "settings"};
    std::string out;
    for (std::uint32_t bit = 0; bit < 9; ++bit) {
        if (!(bits >> bit & 1)) continue;
        if (!out.empty()) out.push_back('+');
        out.append(words[bit]);
    }
    if (const auto high = bits & ~std::uint32_t(0x1ff)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", unsigned(high));
        if (!out.empty()) out.push_back('+');
        out.append(hex);
    }
    return out.empty() ? "view" : out;
}

std::string error_code_word(std::uint32_t code) {
    if (code >= 1 && code <= 10) return std::string(session::error_code_word(session::ErrorCode(code)));
    return std::to_string(code);
}

std::string reason_word(std::uint32_t reason) {
    if (reason == 1) return "by-person";
    if (reason == 2) return "shutdown";
    return std::to_string(reason);
}

std::string logged_name(std::string_view name) {
    auto clean = session::sanitize_peer_text(name);
    std::replace(clean.begin(), clean.end(), '"', '?');
    // Cut after 128 characters, not bytes; the cleaned text is valid UTF-8.
    std::size_t chars = 0, at = 0;
    while (at < clean.size() && chars < logged_name_limit) {
        ++chars;
        ++at;
        while (at < clean.size() && (static_cast<unsigned char>(clean[at]) & 0xc0) == 0x80) ++at;
    }
    clean.resize(at);
    return clean;
}

}  // namespace bv::client
