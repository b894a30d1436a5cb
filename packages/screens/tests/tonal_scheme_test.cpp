// The tonal spot roles of the product's seed, and the solver, against
// values that the algorithm's published implementation computed (the
// Material colour utilities 0.4.0 for JavaScript, run outside this build:
// SchemeTonalSpot(Hct.fromInt(0xFF1F6FEB), dark, 0), the 2021 rules).

#include <bv/screens/tonal_scheme.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace bv::screens::colour {
namespace {

// Checks the colour code bottom to top with fixed tables: hct_of turns a colour into hue, chroma
// and tone, solve goes the other way, and tonal_spot builds a whole Scheme from a seed. The tests
// share no state and run in any order, but their numbers interlock. The seed's hue in the last
// table, 267.88, is given to solve with chroma 36 and tone 40, and the result 0xFF465D91 is also
// the light primary here. A mismatch in both places therefore points to the solver rather than to
// the role table.
TEST(TonalScheme, RolesOfTheSeedInBothModes) {
    const struct {
        const char* role;
        // A pointer to member lets one row read the same role from both schemes. A role added to
        // Scheme stays unchecked until it gets a row here.
        Argb Scheme::*field;
        // Whole values are compared, alpha included, so one step in one channel fails. Several
        // pairs swap between modes: 0xFFD9E2FF is primaryContainer in light and onPrimaryContainer
        // in dark.
        Argb light, dark;
    } rows[] = {
        {"primary", &Scheme::primary, 0xFF465D91, 0xFFAFC6FF},
        {"onPrimary", &Scheme::onPrimary, 0xFFFFFFFF, 0xFF142F60},
        {"primaryContainer", &Scheme::primaryContainer, 0xFFD9E2FF, 0xFF2D4578},
        {"onPrimaryContainer", &Scheme::onPrimaryContainer, 0xFF2D4578, 0xFFD9E2FF},
        {"secondary", &Scheme::secondary, 0xFF575E71, 0xFFBFC6DC},
        {"onSecondary", &Scheme::onSecondary, 0xFFFFFFFF, 0xFF293042},
        {"secondaryContainer", &Scheme::secondaryContainer, 0xFFDBE2F9, 0xFF404759},
        {"onSecondaryContainer", &Scheme::onSecondaryContainer, 0xFF404759, 0xFFDBE2F9},
        {"tertiary", &Scheme::tertiary, 0xFF725573, 0xFFDFBBDE},
        {"onTertiary", &Scheme::onTertiary, 0xFFFFFFFF, 0xFF412742},
        {"tertiaryContainer", &Scheme::tertiaryContainer, 0xFFFDD7FB, 0xFF593E5A},
        {"onTertiaryContainer", &Scheme::onTertiaryContainer, 0xFF593E5A, 0xFFFDD7FB},
        {"error", &Scheme::error, 0xFFBA1A1A, 0xFFFFB4AB},
        {"onError", &Scheme::onError, 0xFFFFFFFF, 0xFF690005},
        {"errorContainer", &Scheme::errorContainer, 0xFFFFDAD6, 0xFF93000A},
        {"onErrorContainer", &Scheme::onErrorContainer, 0xFF93000A, 0xFFFFDAD6},
        {"surface", &Scheme::surface, 0xFFFAF8FF, 0xFF121318},
        {"onSurface", &Scheme::onSurface, 0xFF1A1B20, 0xFFE2E2E9},
        {"surfaceVariant", &Scheme::surfaceVariant, 0xFFE1E2EC, 0xFF44464F},
        {"onSurfaceVariant", &Scheme::onSurfaceVariant, 0xFF44464F, 0xFFC5C6D0},
        {"outline", &Scheme::outline, 0xFF757780, 0xFF8F9099},
        {"outlineVariant", &Scheme::outlineVariant, 0xFFC5C6D0, 0xFF44464F},
        {"shadow", &Scheme::shadow, 0xFF000000, 0xFF000000},
        {"scrim", &Scheme::scrim, 0xFF000000, 0xFF000000},
        {"inverseSurface", &Scheme::inverseSurface, 0xFF2F3036, 0xFFE2E2E9},
        {"inverseOnSurface", &Scheme::inverseOnSurface, 0xFFF1F0F7, 0xFF2F3036},
        {"inversePrimary", &Scheme::inversePrimary, 0xFFAFC6FF, 0xFF465D91},
        {"surfaceDim", &Scheme::surfaceDim, 0xFFDAD9E0, 0xFF121318},
        {"surfaceBright", &Scheme::surfaceBright, 0xFFFAF8FF, 0xFF38393E},
        {"surfaceContainerLowest", &Scheme::surfaceContainerLowest, 0xFFFFFFFF, 0xFF0C0E13},
        {"surfaceContainerLow", &Scheme::surfaceContainerLow, 0xFFF3F3FA, 0xFF1A1B20},
        {"surfaceContainer", &Scheme::surfaceContainer, 0xFFEEEDF4, 0xFF1E1F25},
        {"surfaceContainerHigh", &Scheme::surfaceContainerHigh, 0xFFE8E7EF, 0xFF282A2F},
        {"surfaceContainerHighest", &Scheme::surfaceContainerHighest, 0xFFE2E2E9, 0xFF33353A},
    };
    const Scheme light = tonal_spot(0xFF1F6FEB, false), dark = tonal_spot(0xFF1F6FEB, true);
    // EXPECT, not ASSERT, so one run lists every role that differs.
    for (const auto& r : rows) {
        EXPECT_EQ(light.*r.field, r.light) << r.role << " light";
        EXPECT_EQ(dark.*r.field, r.dark) << r.role << " dark";
    }
}

// Chroma is a request, which the solver lowers when no displayable colour has that much at the
// given hue and tone: 200 at hue 120, tone 90 still yields 0xFFD1F100. Tones 0 and 100 give black
// and white whatever the hue and chroma.
TEST(TonalScheme, SolverMeetsTheReference) {
    // In gamut, at the gamut's edge, grey, black and white.
    const struct {
        // The same order as solve's parameters; all three are doubles, so a swapped pair would
        // still compile.
        double hue, chroma, tone;
        Argb argb;
    } rows[] = {
        {0, 0, 50, 0xFF777777},          {27.4, 113.4, 53.2, 0xFFFF0000}, {120, 200, 90, 0xFFD1F100},
        {267.88, 36, 40, 0xFF465D91},    {200, 50, 0, 0xFF000000},        {200, 50, 100, 0xFFFFFFFF},
        {330, 80, 30, 0xFF7D008B},       {10, 150, 70, 0xFFFF869A},       {150, 30, 99, 0xFFF6FFF1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(solve(r.hue, r.chroma, r.tone), r.argb) << r.hue << " " << r.chroma << " " << r.tone;
}

// The inverse direction. Red's values here, rounded to 27.4, 113.4 and 53.2, are the solver row
// that must return 0xFFFF0000. White keeps a chroma of about 2.87, so a neutral colour must not be
// expected to measure exactly 0.
TEST(TonalScheme, HctOfColours) {
    const struct {
        Argb argb;
        double hue, chroma, tone;
    } rows[] = {
        {0xFFFF0000, 27.408225137158738, 113.35788739379785, 53.23288178584245},
        {0xFF00FF00, 142.13989350764564, 108.41006052028888, 87.73703347354422},
        {0xFF0000FF, 282.78817956187277, 87.23069368032539, 32.302586667249486},
        {0xFFFFFFFF, 209.49195947383808, 2.8690352036774005, 100},
        {0xFF1F6FEB, 267.8835034575885, 66.84411490484051, 49.07906597714447},
    };
    for (const auto& r : rows) {
        const Hct h = hct_of(r.argb);
        // The tolerance only absorbs floating-point rounding; std::hex makes the message show the
        // colour as written in the table.
        EXPECT_NEAR(h.hue, r.hue, 1e-9) << std::hex << r.argb;
        EXPECT_NEAR(h.chroma, r.chroma, 1e-9) << std::hex << r.argb;
        EXPECT_NEAR(h.tone, r.tone, 1e-9) << std::hex << r.argb;
    }
}

}  // namespace
}  // namespace bv::screens::colour
