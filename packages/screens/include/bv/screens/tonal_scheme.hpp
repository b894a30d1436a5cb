#pragma once
// The Material 3 colour roles of a seed colour: HCT (CAM16 hue and chroma
// with CIE L* as tone), tonal palettes, and the "tonal spot" scheme with
// its contrast rules at the standard contrast level. Plain C++, no Qt.

#include <cstdint>

namespace bv::screens::colour {

using Argb = std::uint32_t;

// Every role of the scheme, in one list: X(name).
#define BV_SCHEME_ROLES(X)                                                                                 \
    X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) X(secondary) X(onSecondary)          \
    X(secondaryContainer) X(onSecondaryContainer) X(tertiary) X(onTertiary) X(tertiaryContainer)           \
    X(onTertiaryContainer) X(error) X(onError) X(errorContainer) X(onErrorContainer) X(surface)            \
    X(onSurface) X(surfaceVariant) X(onSurfaceVariant) X(outline) X(outlineVariant) X(shadow) X(scrim)     \
    X(inverseSurface) X(inverseOnSurface) X(inversePrimary) X(surfaceDim) X(surfaceBright)                 \
    X(surfaceContainerLowest) X(surfaceContainerLow) X(surfaceContainer) X(surfaceContainerHigh)           \
    X(surfaceContainerHighest)

struct Hct {
    double hue = 0, chroma = 0, tone = 0;
};

// The hue, chroma and tone of a colour (alpha ignored).
Hct hct_of(Argb argb);

// The opaque sRGB colour of that hue and tone with the chroma nearest the
// one asked (as much as the gamut holds at that tone).
Argb solve(double hue, double chroma, double tone);

// One hue and chroma at any tone.
struct TonalPalette {
    double hue = 0, chroma = 0;
    Argb tone(double t) const;
};

struct Scheme {
#define BV_SCHEME_FIELD(name) Argb name = 0;
    BV_SCHEME_ROLES(BV_SCHEME_FIELD)
#undef BV_SCHEME_FIELD
};

// The "tonal spot" scheme of `seed`, light or dark.
Scheme tonal_spot(Argb seed, bool dark);

}  // namespace bv::screens::colour
