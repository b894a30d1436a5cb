#include "support/stream_check.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bv::media::testing {

namespace {
template <typename T>
T need(AvResult<T> r) {
    if (!r) {
        std::fprintf(stderr, "stream check: %s\n", r.error().display().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace

Decoder::Decoder() {
    ctx_ = need(make_codec_context(*need(find_decoder(AV_CODEC_ID_H264))));
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    need(av_check(avcodec_open2(ctx_.get(), ctx_->codec, nullptr), "avcodec_open2"));
    packet_ = need(make_packet());
}

std::optional<FramePtr> Decoder::decode(const std::vector<std::uint8_t>& au) {
    packet_->data = const_cast<std::uint8_t*>(au.data());
    packet_->size = int(au.size());
    need(av_check(avcodec_send_packet(ctx_.get(), packet_.get()), "avcodec_send_packet"));
    FramePtr f = need(make_frame());
    int rc = avcodec_receive_frame(ctx_.get(), f.get());
    if (rc == AVERROR(EAGAIN)) return std::nullopt;
    need(av_check(rc, "avcodec_receive_frame"));
    return f;
}

bool has_idr(const std::vector<std::uint8_t>& au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    return false;
}

double luma_psnr(const AVFrame& frame, const std::function<std::uint8_t(int, int)>& expected) {
    double sum = 0;
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* row = frame.data[0] + std::ptrdiff_t(y) * frame.linesize[0];
        for (int x = 0; x < frame.width; ++x) {
            double d = double(row[x]) - expected(x, y);
            sum += d * d;
        }
    }
    double mse = sum / (double(frame.width) * frame.height);
    if (mse == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace bv::media::testing
