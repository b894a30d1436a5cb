#include <bv/client/host/x11_desktop.hpp>

#include <bv/media/capture.hpp>
#include <bv/media/cursor.hpp>
#include <bv/media/inject.hpp>
#include <bv/media/x11.hpp>

namespace bv::client {

namespace {

class XCursorWatch : public CursorWatch {
public:
    explicit XCursorWatch(media::CursorReader reader) : reader_(std::move(reader)) {}
    std::optional<net::PointerMessage> changed_shape() override {
        auto update = reader_.capture_shape(seen_);
        if (!update) return std::nullopt;
        if (std::holds_alternative<media::CursorHidden>(*update)) return net::PointerMessage{net::PointerMessage::Hidden{}};
        auto& shape = std::get<media::CursorShape>(*update);
        return net::PointerMessage{net::PointerMessage::Shape{shape.hotspot_x, shape.hotspot_y, shape.width, shape.height,
                                                              std::move(shape.rgba)}};
    }
    std::optional<lan::DesktopPoint> position() override {
        auto at = reader_.position();
        if (!at) return std::nullopt;
        return lan::DesktopPoint{at->x, at->y};
    }

private:
    media::CursorReader reader_;
    media::SeenCursor seen_;
};

class XInputInjector : public InputInjector {
public:
    explicit XInputInjector(media::XInjector injector) : injector_(std::move(injector)) {}
    std::uint32_t inject(const lan::InputGeometry& geometry, std::span<const net::InputRecord> records) override {
        return injector_.inject(records, geometry).value_or(0);
    }

private:
    media::XInjector injector_;
};

lan::Rect to_rect(const media::Rect& r) { return {r.left, r.top, r.width, r.height}; }

}  // namespace

std::shared_ptr<CursorWatch> x_cursor_watch(const std::string& x_display) {
    auto reader = media::CursorReader::open(x_display);
    if (!reader) return nullptr;
    return std::make_shared<XCursorWatch>(std::move(*reader));
}

std::shared_ptr<InputInjector> x_input_injector(const std::string& x_display, const LogFn& log) {
    auto injector = media::XInjector::open(x_display);
    if (!injector) {
        if (log) log("input     no input on this screen: " + injector.error().display());
        return nullptr;
    }
    if (!injector->keymap_is_evdev() && log)
        log("input     the keyboard map of this X server is not the evdev one: keys may land wrong");
    return std::make_shared<XInputInjector>(std::move(*injector));
}

std::vector<lan::Rect> list_displays(const std::string& x_display) {
    auto x = media::XConnection::open(x_display);
    if (!x) return {};
    auto outputs = media::list_outputs(*x);
    if (!outputs) return {};
    std::vector<lan::Rect> rects;
    for (const auto& output : *outputs) rects.push_back(to_rect(output.rect));
    return rects;
}

lan::Rect x_virtual_screen(const std::string& x_display) {
    auto x = media::XConnection::open(x_display);
    if (!x) return {};
    return {0, 0, x->screen()->width_in_pixels, x->screen()->height_in_pixels};
}

}  // namespace bv::client
