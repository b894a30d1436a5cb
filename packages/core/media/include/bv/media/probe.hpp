#pragma once
// Whether this computer can send its screen: a media library with an H.264
// encoder, an X display whose screen can be captured, and an encoder that
// really opens. Blocking (it opens the display and the encoder): run it on
// the runtime's blocking pool.

#include <optional>
#include <string>

namespace bv::media {

inline constexpr const char* no_media_library_text =
    "FFmpeg's libavcodec on this computer has no H.264 encoder (libx264). Install a libavcodec built with libx264 "
    "(on Debian, the package libavcodec59), then restart.";
inline constexpr const char* no_display_text =
    "No X display could be opened and captured, so the screen cannot be shared. Check that DISPLAY names a running X server "
    "that this user may use.";
inline constexpr const char* no_encoder_text =
    "The H.264 encoder (libx264) could not be started. Check the FFmpeg installation; computers without a working "
    "H.264 encoder are not supported yet.";

// Nothing when video can be sent, else one of the three texts above: the
// library's first (whatever else is missing), then the display's.
std::optional<std::string> probe_video_support();

// The same on a given display ("" for DISPLAY) with the encoder looked up
// by `encoder_name`.
std::optional<std::string> probe_video_support(const std::string& display, const char* encoder_name);

}  // namespace bv::media
