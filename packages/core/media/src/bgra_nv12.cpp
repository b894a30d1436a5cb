#include "bv/media/bgra_nv12.hpp"

namespace bv::media {

MediaResult<Nv12Converter> Nv12Converter::create(int width, int height) {
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return media_error("the picture size " + std::to_string(width) + "x" + std::to_string(height) +
                           " is not even");
    SwsContextPtr s(sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!s) return std::unexpected(MediaError::from({"sws_getContext", AVERROR(EINVAL)}));
    // The library's default is BT.601; the stream is BT.709 with Y in 16..235.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(s.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0)
        return std::unexpected(MediaError::from({"sws_setColorspaceDetails", AVERROR(EINVAL)}));
    return Nv12Converter(std::move(s), width, height);
}

MediaResult<void> Nv12Converter::convert(const std::uint8_t* bgra, int stride, AVFrame& nv12) const {
    if (nv12.width != width_ || nv12.height != height_ || nv12.format != AV_PIX_FMT_NV12)
        return media_error("the NV12 frame does not match the converter");
    const std::uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
    const int src_stride[4] = {stride, 0, 0, 0};
    int rows = sws_scale(sws_.get(), src, src_stride, 0, height_, nv12.data, nv12.linesize);
    if (rows != height_) return std::unexpected(MediaError::from({"sws_scale", rows < 0 ? rows : 0}));
    return {};
}

MediaResult<Nv12Ring> Nv12Ring::create(int width, int height) {
    Nv12Ring ring;
    for (auto& f : ring.frames_) {
        auto made = lift(make_frame(AV_PIX_FMT_NV12, width, height));
        if (!made) return std::unexpected(made.error());
        f = std::move(*made);
    }
    return ring;
}

MediaResult<std::reference_wrapper<AVFrame>> Nv12Ring::take(unsigned& slot) {
    slot = next_;
    next_ = (next_ + 1) % size;
    // An encoder still holding this slot's picture keeps its own buffer.
    if (auto ok = lift(av_check(av_frame_make_writable(frames_[slot].get()), "av_frame_make_writable")); !ok)
        return std::unexpected(ok.error());
    return std::ref(*frames_[slot]);
}

}  // namespace bv::media
