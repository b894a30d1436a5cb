// A text that the core's polls return, applied to the hosting and the
// controller session views as the application applies it.
#include <bv/app/core/binding.hpp>
#include <bv/app/core/events.hpp>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace bv::app::core;
    auto event = read_event({reinterpret_cast<const char*>(data), size});
    if (!event) return 0;
    (void)is_terminal(*event);
    HostView host;
    host.prompt = bv::app::Json{{"id", 1}};
    (void)host_log_line(*event);
    apply_host_event(host, *event);
    if (host.prompt) (void)prompt_id(*host.prompt);
    RemoteView remote;
    (void)session_log_line("target", *event);
    (void)apply_session_event(remote, *event);
    return 0;
}
