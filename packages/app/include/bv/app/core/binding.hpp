#pragma once
// The application's binding of the core library: the library opened once
// by dlopen (never closed), its exports bound by name, requests written as
// JSON texts, and every text the core returns read as one JSON object and
// freed at once. Polls go in rounds: a round reads until the core has
// nothing more, stops after a session's first terminal event ("ended",
// "failed", "identity_changed") and ends at a text that is not a JSON
// object, which is freed like any other.
//
// Thread safety: a Core may be used from any thread (the core's exports
// are); a CoreSession or HostHandle from one thread at a time.

#include <bv/app/server/api_error.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app::core {

struct CoreError {
    std::string what;
    std::string display() const { return "Bad state: " + what; }
};

inline constexpr const char* core_file_name = "libbelvantor_client.so";
inline constexpr const char* refused = "the core refused the request";

struct CoreFunctions {
    char* (*version)() = nullptr;
    std::uint64_t (*session_start)(const char*) = nullptr;
    char* (*session_poll)(std::uint64_t) = nullptr;
    void (*session_end)(std::uint64_t) = nullptr;
    void (*session_free)(std::uint64_t) = nullptr;
    void* (*session_screen)(std::uint64_t) = nullptr;
    void (*screen_release)(void*) = nullptr;
    void (*string_free)(char*) = nullptr;
    std::int32_t (*session_input)(std::uint64_t, const char*) = nullptr;  // null when the library lacks it
};

struct HostFunctions {
    std::uint64_t (*host_start)(const char*) = nullptr;
    char* (*host_poll)(std::uint64_t) = nullptr;
    void (*host_set)(std::uint64_t, const char*) = nullptr;
    void (*host_answer)(std::uint64_t, std::uint32_t, std::uint8_t) = nullptr;
    void (*host_end_session)(std::uint64_t) = nullptr;
    void (*host_stop)(std::uint64_t) = nullptr;
};

// One poll text read as a JSON object.
std::expected<Json, CoreError> read_event(std::string_view text);
bool is_terminal(const Json& event);

struct PollRound {
    std::vector<Json> events;
    bool terminal = false;            // the last event ended the session
    std::optional<CoreError> error;   // a text that was not a JSON object ended the round
};

class Core {
public:
    // Opens the library at `path` (a plain name is looked up as the
    // program's RUNPATH would) and binds the session exports; the error
    // text is the loader's.
    static std::expected<std::shared_ptr<Core>, std::string> open(const std::string& path);

    // The process's core: BV_CORE_LIB when set, else the library by its
    // plain name; opened at the first call, never again. Null when it
    // could not be, with missing_text() kept ("core.missing" in the
    // language current at that first call).
    static std::shared_ptr<Core> instance();
    static std::optional<std::string> missing_text();

    Core(void* library, CoreFunctions functions, std::optional<HostFunctions> host = std::nullopt)
        : library_(library), f_(functions), host_(host) {}
    const CoreFunctions& functions() const { return f_; }
    void* library() const { return library_; }

    // The text, and the pointer always freed; none for null.
    std::optional<std::string> take(char* text) const;
    // "?" when the core answers null.
    std::string version() const;
    std::expected<std::uint64_t, CoreError> start_session(const Json& request) const;
    void release_screen(void* screen) const;

    // The six host exports, or none when any is missing.
    const std::optional<HostFunctions>& host_functions() const { return host_; }

    // A round over a poll export: until null, a terminal event when
    // `stop_at_terminal`, or a text that is not an object.
    PollRound poll_round(const std::function<char*()>& poll, bool stop_at_terminal) const;

private:
    void* library_;
    CoreFunctions f_;
    std::optional<HostFunctions> host_;
};

// Opens once and keeps the outcome: the seam of Core::instance, with the
// path and the language of the kept text decided by its caller.
class CoreLoader {
public:
    explicit CoreLoader(std::string path) : path_(std::move(path)) {}
    std::shared_ptr<Core> get();
    const std::optional<std::string>& missing_text() const { return missing_; }
    int attempts() const { return attempts_; }

private:
    std::string path_;
    bool tried_ = false;
    int attempts_ = 0;
    std::shared_ptr<Core> core_;
    std::optional<std::string> missing_;
};

class CoreSession {
public:
    CoreSession(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    ~CoreSession() { close(); }
    CoreSession(const CoreSession&) = delete;
    CoreSession& operator=(const CoreSession&) = delete;

    std::uint64_t id() const { return id_; }
    bool closed() const { return closed_; }
    const std::shared_ptr<Core>& core() const { return core_; }
    // Nothing after close.
    void end();
    // A JSON array of input items; dropped after close, when empty, or
    // when the library has no input export.
    void input(const Json& items);
    // A new screen reference, or null (always after close).
    void* screen();
    // Frees the session in the core; later calls do nothing.
    void close();
    // Nothing after close.
    PollRound poll();

private:
    std::shared_ptr<Core> core_;
    std::uint64_t id_;
    bool closed_ = false;
};

class HostHandle {
public:
    HostHandle(std::shared_ptr<Core> core, HostFunctions functions, std::uint64_t id)
        : core_(std::move(core)), f_(functions), id_(id) {}
    ~HostHandle() { stop(); }
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;

    std::uint64_t id() const { return id_; }
    bool stopped() const { return stopped_; }
    // Each does nothing after stop.
    void set(const Json& settings);
    void answer(std::uint32_t prompt, bool accept);
    void end_session();
    PollRound poll();
    // Stops the host once; later calls do nothing.
    void stop();

private:
    std::shared_ptr<Core> core_;
    HostFunctions f_;
    std::uint64_t id_;
    bool stopped_ = false;
};

// bv_host_start, which may take seconds: never on the UI thread.
std::expected<std::uint64_t, CoreError> start_host(const Core& core, const HostFunctions& functions,
                                                   const Json& config);

}  // namespace bv::app::core
