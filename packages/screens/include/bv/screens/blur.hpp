#pragma once
// A Gaussian blur on a picture in memory, so that the blurred pieces of the
// screens look the same on every scene graph (the software one has no
// shader effects).

#include <QImage>

namespace bv::screens {

// Blurs `image` in place with the given sigma in pixels, both directions;
// the picture's edge pixels extend beyond it. The image becomes
// premultiplied ARGB32.
void gaussian_blur(QImage& image, double sigma);

}  // namespace bv::screens
