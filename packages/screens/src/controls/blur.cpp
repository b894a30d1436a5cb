/*
 * Blurs an image in place with a Gaussian, split into a horizontal and a vertical pass.
 * gaussian_blur builds the fixed-point kernel, and the same pass function runs twice: from the
 * image into a scratch buffer, then back with rows and columns swapped through the step and stride
 * arguments.
 */
#include <bv/screens/blur.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace bv::screens {

namespace {

// One pass along rows (or, transposed, columns) with a kernel of weights
// in 16.16 fixed point that sum to 1.
void pass(const QRgb* in, QRgb* out, int length, int count, qsizetype in_step, qsizetype in_stride,
          qsizetype out_step, qsizetype out_stride, const std::vector<std::uint32_t>& kernel) {
    const int radius = int(kernel.size() / 2);
    for (int line = 0; line < count; ++line) {
        const QRgb* src = in + line * in_stride;
        QRgb* dst = out + line * out_stride;
        for (int i = 0; i < length; ++i) {
            std::uint64_t a = 0, r = 0, g = 0, b = 0;
            for (int k = -radius; k <= radius; ++k) {
                // Past either end the edge pixel repeats, so the weights still sum to 1 at the
                // border.
                const QRgb p = src[std::clamp(i + k, 0, length - 1) * in_step];
                const std::uint64_t w = kernel[std::size_t(k + radius)];
                a += w * qAlpha(p), r += w * qRed(p), g += w * qGreen(p), b += w * qBlue(p);
            }
            constexpr std::uint64_t half = 1u << 15;
            dst[i * out_step] = qRgba(int((r + half) >> 16), int((g + half) >> 16), int((b + half) >> 16),
                                      int((a + half) >> 16));
        }
    }
}

}  // namespace

void gaussian_blur(QImage& image, double sigma) {
    if (image.isNull() || !(sigma > 0)) return;
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    // Three sigmas each way: sigma 1.5 gives ceil(4.5) = 5, so 11 weights.
    const int radius = std::max(1, int(std::ceil(3 * sigma)));
    std::vector<double> weights(std::size_t(2 * radius + 1));
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += weights[std::size_t(k + radius)] = std::exp(-k * k / (2 * sigma * sigma));
    std::vector<std::uint32_t> kernel(weights.size());
    std::uint32_t total = 0;
    // Each weight is rounded down; without the correction below, a flat area would come out
    // slightly darker.
    for (std::size_t i = 0; i < weights.size(); ++i) total += kernel[i] = std::uint32_t(weights[i] / sum * 65536.0);
    kernel[std::size_t(radius)] += 65536u - total;  // rounding goes to the centre

    const int w = image.width(), h = image.height();
    const qsizetype stride = image.bytesPerLine() / 4;
    std::vector<QRgb> middle(std::size_t(w) * std::size_t(h));
    auto* pixels = reinterpret_cast<QRgb*>(image.bits());
    pass(pixels, middle.data(), w, h, 1, stride, 1, w, kernel);
    // Here a step moves one row and a stride one column. The image side uses bytesPerLine / 4, as
    // its rows may be padded.
    pass(middle.data(), pixels, h, w, w, 1, stride, 1, kernel);
}

}  // namespace bv::screens
