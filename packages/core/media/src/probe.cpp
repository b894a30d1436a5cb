#include <bv/media/probe.hpp>

#include <bv/media/av.hpp>
#include <bv/media/capture.hpp>
#include <bv/media/encoder.hpp>
#include <bv/media/x11.hpp>

namespace bv::media {

namespace {

// The first picture of the first monitor: what capturing needs, end to end.
bool display_can_be_captured(const std::string& display) {
    auto x = XConnection::open(display);
    if (!x) return false;
    auto capture = DesktopCapture::open(std::move(*x), 0);
    if (!capture) return false;
    auto picture = capture->acquire_frame(1000);
    return picture && picture->has_value();
}

bool encoder_opens() {
    EncoderSettings settings;
    settings.width = 640;
    settings.height = 360;
    auto created = H264Encoder::create(settings, [](std::uint32_t) { return false; });
    return created.has_value();
}

}  // namespace

std::optional<std::string> probe_video_support(const std::string& display, const char* encoder_name) {
    if (!find_encoder(encoder_name)) return no_media_library_text;
    const bool captured = display_can_be_captured(display);
    const bool encodes = encoder_opens();
    if (!captured) return no_display_text;
    if (!encodes) return no_encoder_text;
    return std::nullopt;
}

std::optional<std::string> probe_video_support() { return probe_video_support("", "libx264"); }

}  // namespace bv::media
