// A host or a controller in a process of its own that reaches the core
// only through dlopen and the exported functions, for tests that run both
// sides as separate programs. Lines on standard output:
//   id <n>                      what the start answered
//   event <json>                every event polled, in order
//   input <0|1>                 what bv_session_input answered
//   copied <w> <h> <length> short=<answer> untouched=<0|1>
//                               the picture written by "copy", after a try
//                               with one byte too few (which copies nothing)
//   frames <n>                  frame callbacks so far
//   renewed <0|1>               "renew" took a second reference (1) and
//                               released the first
// Lines on standard input, for a host:
//   answer <id> yes|no   set <Settings json>   end   stop
// and for a session:
//   input <json>   end   free   copy <file>   frames   renew   release
// The end of the input ends the program.
//
// usage: bv_client_ffi_peer host <HostConfig json> | session <SessionRequest json>

#include "belvantor_client.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

template <typename F>
F bind(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (!found) std::fprintf(stderr, "no %s\n", name), std::exit(2);
    return reinterpret_cast<F>(found);
}

struct Core {
    explicit Core(void* l)
        : host_start(bind<decltype(&bv_host_start)>(l, "bv_host_start")),
          host_poll(bind<decltype(&bv_host_poll)>(l, "bv_host_poll")),
          host_set(bind<decltype(&bv_host_set)>(l, "bv_host_set")),
          host_answer(bind<decltype(&bv_host_answer)>(l, "bv_host_answer")),
          host_end_session(bind<decltype(&bv_host_end_session)>(l, "bv_host_end_session")),
          host_stop(bind<decltype(&bv_host_stop)>(l, "bv_host_stop")),
          session_start(bind<decltype(&bv_session_start)>(l, "bv_session_start")),
          session_poll(bind<decltype(&bv_session_poll)>(l, "bv_session_poll")),
          session_input(bind<decltype(&bv_session_input)>(l, "bv_session_input")),
          session_screen(bind<decltype(&bv_session_screen)>(l, "bv_session_screen")),
          session_end(bind<decltype(&bv_session_end)>(l, "bv_session_end")),
          session_free(bind<decltype(&bv_session_free)>(l, "bv_session_free")),
          screen_notify(bind<decltype(&bv_screen_notify)>(l, "bv_screen_notify")),
          screen_copy(bind<decltype(&bv_screen_copy)>(l, "bv_screen_copy")),
          screen_release(bind<decltype(&bv_screen_release)>(l, "bv_screen_release")),
          string_free(bind<decltype(&bv_string_free)>(l, "bv_string_free")) {}
    decltype(&bv_host_start) host_start;
    decltype(&bv_host_poll) host_poll;
    decltype(&bv_host_set) host_set;
    decltype(&bv_host_answer) host_answer;
    decltype(&bv_host_end_session) host_end_session;
    decltype(&bv_host_stop) host_stop;
    decltype(&bv_session_start) session_start;
    decltype(&bv_session_poll) session_poll;
    decltype(&bv_session_input) session_input;
    decltype(&bv_session_screen) session_screen;
    decltype(&bv_session_end) session_end;
    decltype(&bv_session_free) session_free;
    decltype(&bv_screen_notify) screen_notify;
    decltype(&bv_screen_copy) screen_copy;
    decltype(&bv_screen_release) screen_release;
    decltype(&bv_string_free) string_free;
};

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Lines of standard input, read on a thread of their own.
class Lines {
public:
    Lines() {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
        }).detach();
    }
    // The next line; nothing when none came yet, or (ended) at the end.
    std::optional<std::string> next(bool& ended) {
        std::lock_guard lock(mutex_);
        ended = ended_ && lines_.empty();
        if (lines_.empty()) return std::nullopt;
        auto line = lines_.front();
        lines_.erase(lines_.begin());
        return line;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

void drain(const Core& core, char* (*poll)(uint64_t), uint64_t id) {
    while (char* text = poll(id)) {
        say(std::string("event ") + text);
        core.string_free(text);
    }
}

std::atomic<unsigned> frames{0};
void on_frame(void*) { frames.fetch_add(1); }

void copy(const Core& core, BvScreen* screen, const std::string& file) {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> pixels(core.screen_copy(screen, nullptr, 0, &w, &h));
    std::vector<uint8_t> one_short(pixels.empty() ? 0 : pixels.size() - 1, 0xAB);
    const std::size_t short_answer = core.screen_copy(screen, one_short.data(), one_short.size(), nullptr, nullptr);
    bool untouched = true;
    for (uint8_t b : one_short) untouched = untouched && b == 0xAB;
    std::size_t length = core.screen_copy(screen, pixels.data(), pixels.size(), &w, &h);
    if (length > pixels.size()) length = 0;  // the picture grew in between
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(length));
    say("copied " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(length) +
        " short=" + std::to_string(short_answer) + " untouched=" + (untouched ? "1" : "0"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return std::fputs("usage: see the head of ffi_peer.cpp\n", stderr), 2;
    void* library = dlopen(BV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::fprintf(stderr, "%s\n", dlerror()), 2;
    const Core core(library);
    const std::string role = argv[1];
    const bool host = role == "host";
    const uint64_t id = host ? core.host_start(argv[2]) : core.session_start(argv[2]);
    say("id " + std::to_string(id));
    BvScreen* screen = nullptr;
    if (!host) {
        screen = core.session_screen(id);
        core.screen_notify(screen, on_frame, nullptr);
    }
    Lines lines;
    for (bool ended = false; !ended;) {
        drain(core, host ? core.host_poll : core.session_poll, id);
        auto line = lines.next(ended);
        if (!line) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto space = line->find(' ');
        const std::string word = line->substr(0, space), rest = space == std::string::npos ? "" : line->substr(space + 1);
        if (host) {
            unsigned prompt = 0;
            char answer[8] = {};
            if (std::sscanf(line->c_str(), "answer %u %7s", &prompt, answer) == 2)
                core.host_answer(id, prompt, std::string(answer) == "yes" ? 1 : 0);
            else if (word == "set") core.host_set(id, rest.c_str());
            else if (word == "end") core.host_end_session(id);
            else if (word == "stop") core.host_stop(id);
        } else if (word == "input") {
            say("input " + std::to_string(core.session_input(id, rest.c_str())));
        } else if (word == "end") {
            core.session_end(id);
        } else if (word == "free") {
            core.session_free(id);
        } else if (word == "copy") {
            copy(core, screen, rest);
        } else if (word == "frames") {
            say("frames " + std::to_string(frames.load()));
        } else if (word == "renew") {
            // The frame callback belongs to the screen, not to a reference.
            BvScreen* second = core.session_screen(id);
            core.screen_release(screen);
            screen = second;
            say(std::string("renewed ") + (second ? "1" : "0"));
        } else if (word == "release") {
            core.screen_notify(screen, nullptr, nullptr);
            core.screen_release(screen);
            screen = nullptr;
            say("released");
        }
    }
    if (screen) {
        core.screen_notify(screen, nullptr, nullptr);
        core.screen_release(screen);
    }
    return 0;
}
