#pragma once
// Test pictures and H.264 streams made from them, for the decoder's tests
// and benchmarks: a desktop-like RGBA picture that moves from frame to
// frame, an encoder (libavcodec's libx264) that turns such pictures into
// frames as a host sends them, and the PSNR of a decoded picture.
// Header-only so that the tests and benchmarks of other packages use it too.

#include <bv/media/av.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace bv::media::testing {

template <typename T>
T need(AvResult<T> result, const char* what) {
    if (!result) {
        std::cerr << "test stream: " << what << ": " << result.error().display() << "\n";
        std::abort();
    }
    return std::move(*result);
}
inline void need(AvResult<void> result, const char* what) {
    if (!result) {
        std::cerr << "test stream: " << what << ": " << result.error().display() << "\n";
        std::abort();
    }
}

// A desktop: a gradient background, two windows with lines of dark "text"
// on light grey, one of them moving and its text scrolling with `frame`.
inline std::vector<std::uint8_t> desktop_picture(int width, int height, int frame) {
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto* p = &rgba[(std::size_t(y) * width + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            put(x, y, std::uint8_t(30 + 40 * y / height), std::uint8_t(60 + 60 * y / height),
                std::uint8_t(120 + 100 * x / width));
    auto window = [&](int left, int top, int w, int h, int scroll) {
        for (int y = std::max(top, 0); y < std::min(top + h, height); ++y)
            for (int x = std::max(left, 0); x < std::min(left + w, width); ++x) {
                const int wy = y - top, wx = x - left;
                if (wy < 24) {
                    put(x, y, 40, 90, 160);  // title bar
                    continue;
                }
                // Text: rows of 14 px lines, glyph-like strokes from a hash.
                const int line = (wy + scroll) / 14, in_line = (wy + scroll) % 14;
                const unsigned cell = unsigned(line * 131 + wx / 7) * 2654435761u;
                const bool ink = in_line > 2 && in_line < 11 && (cell >> 13) % 3 != 0 && ((wx % 7) == 1 || (in_line % 4) == 1);
                if (ink)
                    put(x, y, 50, 50, 60);
                else
                    put(x, y, 236, 236, 232);
            }
    };
    window(width / 10, height / 8, width / 2, height / 2, 0);
    window(width / 3 + (frame * 6) % (width / 3), height / 3 + (frame * 3) % (height / 4), width / 2, height / 2,
           frame * 2);
    return rgba;
}

// PSNR over R, G and B of two pictures of the same size.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

struct EncodedTestFrame {
    std::vector<std::uint8_t> data;
    bool key_frame = false;
};

// RGBA through BT.709 limited-range YUV 4:2:0 into libx264, tuned for low
// latency: one frame out for every picture in.
class TestEncoder {
public:
    TestEncoder(int width, int height, const char* preset = "ultrafast", double crf = 20, int threads = 1)
        : width_(width), height_(height) {
        const AVCodec* codec = need(find_encoder("libx264"), "libx264");
        context_ = need(make_codec_context(*codec), "context");
        AVCodecContext& c = *context_;
        c.width = width;
        c.height = height;
        c.pix_fmt = AV_PIX_FMT_YUV420P;
        c.time_base = AVRational{1, 60};
        c.framerate = AVRational{60, 1};
        c.gop_size = 100000;  // key frames on request only
        c.max_b_frames = 0;
        c.thread_count = threads;
        c.color_range = AVCOL_RANGE_MPEG;
        c.colorspace = AVCOL_SPC_BT709;
        AvDictionary options;
        need(options.set("preset", preset), "preset");
        need(options.set("tune", "zerolatency"), "tune");
        need(options.set("crf", std::to_string(crf).c_str()), "crf");
        need(options.set("forced-idr", "1"), "forced-idr");
        need(av_check(avcodec_open2(&c, codec, options.out()), "avcodec_open2"), "open");
        picture_ = need(make_frame(AV_PIX_FMT_YUV420P, width, height), "frame");
        packet_ = need(make_packet(), "packet");
        sws_.reset(sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P,
                                  SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
        if (!sws_) std::abort();
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws_.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }

    // Later pictures are coded at this quality (lower is finer).
    void set_crf(double crf) { need(av_check(av_opt_set_double(context_->priv_data, "crf", crf, 0), "crf"), "crf"); }

    EncodedTestFrame encode(const std::vector<std::uint8_t>& rgba, bool key_frame = false) {
        need(av_check(av_frame_make_writable(picture_.get()), "writable"), "writable");
        const std::uint8_t* source[1] = {rgba.data()};
        const int stride[1] = {width_ * 4};
        sws_scale(sws_.get(), source, stride, 0, height_, picture_->data, picture_->linesize);
        picture_->pts = pts_++;
        picture_->pict_type = key_frame || pts_ == 1 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        need(av_check(avcodec_send_frame(context_.get(), picture_.get()), "send"), "send");
        EncodedTestFrame out;
        need(av_check(avcodec_receive_packet(context_.get(), packet_.get()), "receive"), "receive");
        out.data.assign(packet_->data, packet_->data + packet_->size);
        out.key_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_.get());
        return out;
    }

private:
    int width_, height_;
    std::int64_t pts_ = 0;
    CodecContextPtr context_;
    FramePtr picture_;
    PacketPtr packet_;
    SwsContextPtr sws_;
};

}  // namespace bv::media::testing
