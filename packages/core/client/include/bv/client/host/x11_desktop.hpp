#pragma once
// The host's side of the X server it shows: the pointer read through
// XFixes, injection through XTest, and the screen's and monitors' extents.
// Each opens a connection of its own; none is called on a runtime worker
// when it makes a round trip (the callers use the blocking pool).

#include <bv/client/host/host_input.hpp>
#include <bv/client/host/host_video.hpp>
#include <bv/lan/host_input.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bv::client {

// The host pointer; none when the X server cannot be opened.
std::shared_ptr<CursorWatch> x_cursor_watch(const std::string& x_display);
// XTest injection; none when it cannot open. A keymap other than evdev is
// said in "host.log".
std::shared_ptr<InputInjector> x_input_injector(const std::string& x_display, const LogFn& log);

// The monitors of the X server in capture order; empty on any failure.
std::vector<lan::Rect> list_displays(const std::string& x_display);
// The whole X screen, which every monitor lies on; empty on a failure.
lan::Rect x_virtual_screen(const std::string& x_display);

}  // namespace bv::client
