/*
 * Converts whole BGRA pictures to NV12 through one libswscale context. The constructor fixes the
 * size and the colour matrix, and each later call reuses them; a refusal by the library ends the
 * process.
 */
#include "support/sws_reference.hpp"

#include <cstdlib>

namespace bv::media::testing {

SwsReference::SwsReference(int width, int height)
    : sws_(sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12,
                          SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr)),
      height_(height) {
    if (!sws_) std::abort();
    // The library's default is BT.601.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Source range 1 is full-range RGB and destination range 0 is limited-range YUV; brightness is
    // 0, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
    if (sws_setColorspaceDetails(sws_.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) std::abort();
}

void SwsReference::convert(const std::uint8_t* bgra, int stride, AVFrame& nv12) const {
    const std::uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
    const int src_stride[4] = {stride, 0, 0, 0};
    // The single slice starts at row 0 and covers the whole picture, so fewer output rows than
    // height_ means a failed conversion.
    if (sws_scale(sws_.get(), src, src_stride, 0, height_, nv12.data, nv12.linesize) != height_) std::abort();
}

}  // namespace bv::media::testing
