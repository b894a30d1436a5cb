// HCT and the tonal spot scheme, following the published Material colour
// algorithm (CAM16 under its default viewing conditions, the HCT solver
// that bisects the sRGB cube's critical planes, and the 2021 role rules:
// tones per role, contrast against a background role, tone-delta pairs).
#include <bv/screens/tonal_scheme.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

namespace bv::screens::colour {

namespace {

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

constexpr double pi = std::numbers::pi;

// The rounding the reference uses (half up, also for negatives).
double round_half_up(double x) { return std::floor(x + 0.5); }
double signum(double x) { return x < 0 ? -1.0 : x == 0 ? 0.0 : 1.0; }

// fmod keeps the sign of its input, so a negative remainder is lifted by one turn: -30 becomes 330
// and 390 becomes 30. The result is at least 0 and below 360.
double sanitize_degrees(double d) {
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
}

// Despite its name, row is used as a column vector: each result is the dot product of one matrix
// row with it. A matrix must therefore be stored row by output channel.
Vec mul(const Vec& row, const Mat& m) {
    return {row[0] * m[0][0] + row[1] * m[0][1] + row[2] * m[0][2],
            row[0] * m[1][0] + row[1] * m[1][1] + row[2] * m[1][2],
            row[0] * m[2][0] + row[1] * m[2][1] + row[2] * m[2][2]};
}

constexpr Mat srgb_to_xyz{{{0.41233895, 0.35762064, 0.18051042},
                           {0.2126, 0.7152, 0.0722},
                           {0.01932141, 0.11916382, 0.95034478}}};
constexpr Vec white_d65{95.047, 100.0, 108.883};
// The same weights as the Y row of srgb_to_xyz. The solver's luminances and those behind hct_of
// agree only while the two stay equal.
constexpr Vec y_from_linrgb{0.2126, 0.7152, 0.0722};
// Takes linear RGB straight to cone responses with the white discount and the luminance scaling
// already multiplied in, so hue_of needs neither rgb_d nor fl. It holds for the default viewing
// conditions only.
constexpr Mat scaled_discount_from_linrgb{{{0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
                                           {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
                                           {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076}}};
// The inverse of the matrix above; the two must change together, or the colours found would no
// longer have the hue that hue_of measures.
constexpr Mat linrgb_from_scaled_discount{{{1373.2198709594231, -1100.4251190754821, -7.278681089101213},
                                           {-271.815969077903, 559.6580465940733, -32.46047482791194},
                                           {1.9622899599665666, -57.173814538844006, 308.7233197812385}}};

// sRGB component 0..255 to linear 0..100, and back (rounded, clamped).
double linearized(double component) {
    const double n = component / 255.0;
    return n <= 0.040449936 ? n / 12.92 * 100.0 : std::pow((n + 0.055) / 1.055, 2.4) * 100.0;
}
double true_delinearized(double linear) {
    const double n = linear / 100.0;
    return (n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055) * 255.0;
}
// The clamp absorbs small overshoots from the solver, which accepts channels up to 100.01: such a
// channel still becomes 255.
int delinearized(double linear) { return std::clamp(int(round_half_up(true_delinearized(linear))), 0, 255); }

// Alpha is fixed at 255, so no colour built here is ever 0. find_result_by_j relies on this to use
// 0 as its sign for no answer.
Argb argb_of(int r, int g, int b) { return 0xFF000000u | Argb(r & 255) << 16 | Argb(g & 255) << 8 | Argb(b & 255); }
Argb argb_from_linrgb(const Vec& l) { return argb_of(delinearized(l[0]), delinearized(l[1]), delinearized(l[2])); }

// Cube root with a straight line near black, where the root would be too steep. lab_invf undoes
// it, with the same two constants and the switch made at the same point.
double lab_f(double t) {
    constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}
double lab_invf(double ft) {
    constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
    const double ft3 = ft * ft * ft;
    return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}
// Tone to luminance, both 0 to 100 but far from proportional: tone 50 gives (66 / 116) cubed, a
// luminance of about 18.4.
double y_from_lstar(double lstar) { return 100.0 * lab_invf((lstar + 16.0) / 116.0); }
double lstar_from_y(double y) { return lab_f(y / 100.0) * 116.0 - 16.0; }
// Equal channels make a grey, whose tone depends on luminance alone.
Argb argb_from_lstar(double lstar) {
    const int c = delinearized(y_from_lstar(lstar));
    return argb_of(c, c, c);
}
Vec linrgb_of(Argb argb) {
    return {linearized((argb >> 16) & 255), linearized((argb >> 8) & 255), linearized(argb & 255)};
}

// Values that depend only on the viewing conditions, not on the colour. default_viewing fills them
// by position, so the order of the fields matters.
struct Viewing {
    double n, aw, nbb, ncb, c, nc, fl, fl_root, z;
    Vec rgb_d;
};

Viewing default_viewing() {
    const double adapting = 200.0 / pi * y_from_lstar(50.0) / 100.0;
    const double background_lstar = 50.0, surround = 2.0;
    const Vec& w = white_d65;
    const double rw = w[0] * 0.401288 + w[1] * 0.650173 + w[2] * -0.051461;
    const double gw = w[0] * -0.250268 + w[1] * 1.204414 + w[2] * 0.045854;
    const double bw = w[0] * -0.002079 + w[1] * 0.048952 + w[2] * 0.953127;
    // With surround 2.0, f is 1.0, so the first branch below is taken and c comes out at 0.69.
    const double f = 0.8 + surround / 10.0;
    auto lerp = [](double a, double b, double t) { return (1.0 - t) * a + t * b; };
    const double c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
    const double d = std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adapting - 42.0) / 92.0)), 0.0, 1.0);
    const Vec rgb_d{d * (100.0 / rw) + 1.0 - d, d * (100.0 / gw) + 1.0 - d, d * (100.0 / bw) + 1.0 - d};
    const double k = 1.0 / (5.0 * adapting + 1.0);
    const double k4 = k * k * k * k, k4f = 1.0 - k4;
    const double fl = k4 * adapting + 0.1 * k4f * k4f * std::cbrt(5.0 * adapting);
    const double n = y_from_lstar(background_lstar) / w[1];
    const double z = 1.48 + std::sqrt(n);
    const double nbb = 0.725 / std::pow(n, 0.2);
    const Vec factors{std::pow(fl * rgb_d[0] * rw / 100.0, 0.42), std::pow(fl * rgb_d[1] * gw / 100.0, 0.42),
                      std::pow(fl * rgb_d[2] * bw / 100.0, 0.42)};
    Vec rgb_a;
    // The same compression that cam16_hue_chroma applies to a colour, here applied to white, so
    // that aw is a fair divisor for the colour's response.
    for (int i = 0; i < 3; ++i) rgb_a[i] = 400.0 * factors[i] / (factors[i] + 27.13);
    const double aw = (2.0 * rgb_a[0] + rgb_a[1] + 0.05 * rgb_a[2]) * nbb;
    // nbb is passed twice because ncb has the same value here, and f fills the nc field.
    return {n, aw, nbb, nbb, c, f, fl, std::pow(fl, 0.25), z, rgb_d};
}

// Computed on first use and shared from then on; the initialisation of a function's static is
// thread-safe.
const Viewing& viewing() {
    static const Viewing v = default_viewing();
    return v;
}

// CAM16 hue (degrees) and chroma of a colour.
std::pair<double, double> cam16_hue_chroma(Argb argb) {
    const Viewing& vc = viewing();
    const Vec xyz = mul(linrgb_of(argb), srgb_to_xyz);
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double rc = 0.401288 * x + 0.650173 * y - 0.051461 * z;
    const double gc = -0.250268 * x + 1.204414 * y + 0.045854 * z;
    const double bc = -0.002079 * x + 0.048952 * y + 0.953127 * z;
    const Vec dd{vc.rgb_d[0] * rc, vc.rgb_d[1] * gc, vc.rgb_d[2] * bc};
    Vec a3;
    for (int i = 0; i < 3; ++i) {
        // A cone response can be negative, and pow of a negative base with a fractional exponent
        // is NaN. The magnitude is compressed and the sign put back on the next line.
        const double af = std::pow(vc.fl * std::abs(dd[i]) / 100.0, 0.42);
        a3[i] = signum(dd[i]) * 400.0 * af / (af + 27.13);
    }
    // a and b are the opponent axes: their angle is the hue and their length feeds the chroma.
    // hue_of uses the same two formulas, so the solver and this measurement agree on hue.
    const double a = (11.0 * a3[0] + -12.0 * a3[1] + a3[2]) / 11.0;
    const double b = (a3[0] + a3[1] - 2.0 * a3[2]) / 9.0;
    const double u = (20.0 * a3[0] + 20.0 * a3[1] + 21.0 * a3[2]) / 20.0;
    const double p2 = (40.0 * a3[0] + 20.0 * a3[1] + a3[2]) / 20.0;
    const double hue = sanitize_degrees(std::atan2(b, a) * 180.0 / pi);
    const double ac = p2 * vc.nbb;
    const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
    // Hues below 20.14 are moved up a turn, which leaves the cosine below unchanged.
    const double hue_prime = hue < 20.14 ? hue + 360 : hue;
    const double e_hue = 0.25 * (std::cos(hue_prime * pi / 180.0 + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * e_hue * vc.nc * vc.ncb;
    // The 0.305 keeps the divisor above zero for black, where u is 0.
    const double t = p1 * std::sqrt(a * a + b * b) / (u + 0.305);
    const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    return {hue, alpha * std::sqrt(j / 100.0)};
}

// The HCT solver.

double sanitize_radians(double angle) { return std::fmod(angle + pi * 8, pi * 2); }

double chromatic_adaptation(double component) {
    const double af = std::pow(std::abs(component), 0.42);
    return signum(component) * 400.0 * af / (af + 27.13);
}

// Hue in radians from atan2, so between -pi and pi. Callers compare such values only through
// in_cyclic_order, which removes the wrap.
double hue_of(const Vec& linrgb) {
    const Vec s = mul(linrgb, scaled_discount_from_linrgb);
    const double ra = chromatic_adaptation(s[0]), ga = chromatic_adaptation(s[1]), ba = chromatic_adaptation(s[2]);
    const double a = (11.0 * ra + -12.0 * ga + ba) / 11.0;
    const double b = (ra + ga - 2.0 * ba) / 9.0;
    return std::atan2(b, a);
}

// Whether b is met before c when turning upwards from a, also across the wrap. For a = 6.0, b =
// 0.5, c = 1.0 the turns are about 0.78 and 1.28, so it is true. Equal b and c give false.
bool in_cyclic_order(double a, double b, double c) { return sanitize_radians(b - a) < sanitize_radians(c - a); }

// The point on the line from source to target whose given axis has the given value. The two ends
// must differ on that axis, or t divides by zero. Both ends having the same luminance, the result
// has it too.
Vec set_coordinate(const Vec& source, double coordinate, const Vec& target, int axis) {
    const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
    return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
            source[2] + (target[2] - source[2]) * t};
}

bool bounded(double x) { return 0.0 <= x && x <= 100.0; }

// The n-th of the 12 edges' crossings of the plane of luminance y, or none.
std::optional<Vec> nth_vertex(double y, int n) {
    const double kr = y_from_linrgb[0], kg = y_from_linrgb[1], kb = y_from_linrgb[2];
    // Within each group of four, n picks the corner values (0, 0), (0, 100), (100, 0) and (100,
    // 100) for the two fixed channels; the third is solved from y. For y = 50 and n = 4, red and
    // blue are 0 and green is 50 / 0.7152, about 69.9, so the edge is crossed.
    const double coord_a = n % 4 <= 1 ? 0.0 : 100.0;
    const double coord_b = n % 2 == 0 ? 0.0 : 100.0;
    if (n < 4) {
        const double g = coord_a, b = coord_b, r = (y - g * kg - b * kb) / kr;
        if (bounded(r)) return Vec{r, g, b};
    } else if (n < 8) {
        const double b = coord_a, r = coord_b, g = (y - r * kr - b * kb) / kg;
        if (bounded(g)) return Vec{r, g, b};
    } else {
        const double r = coord_a, g = coord_b, b = (y - r * kr - g * kg) / kb;
        if (bounded(b)) return Vec{r, g, b};
    }
    return std::nullopt;
}

// Finds the two cube-edge crossings that enclose the target hue most closely. They span one side
// of the polygon in which the plane of luminance y cuts the cube, and the wanted colour lies on
// that side.
std::pair<Vec, Vec> bisect_to_segment(double y, double target_hue) {
    Vec left{-1, -1, -1}, right = left;
    double left_hue = 0, right_hue = 0;
    bool initialized = false, uncut = true;
    for (int n = 0; n < 12; ++n) {
        const auto mid = nth_vertex(y, n);
        if (!mid) continue;
        const double mid_hue = hue_of(*mid);
        if (!initialized) {
            // The first crossing serves as both ends, so at this point the arc between them is the
            // whole circle.
            left = right = *mid;
            left_hue = right_hue = mid_hue;
            initialized = true;
            continue;
        }
        // With both ends equal the order test is false for each crossing, so uncut lets the second
        // one through. After that, only crossings inside the current arc can narrow it.
        if (uncut || in_cyclic_order(left_hue, mid_hue, right_hue)) {
            uncut = false;
            if (in_cyclic_order(left_hue, target_hue, mid_hue)) {
                right = *mid;
                right_hue = mid_hue;
            } else {
                left = *mid;
                left_hue = mid_hue;
            }
        }
    }
    return {left, right};
}

// The linear value where the 8-bit component i and i + 1 meet.
double critical_plane(int i) { return linearized(i + 0.5); }

// Narrows the segment one channel at a time, by bisection over the borders between 8-bit values,
// until its ends are about one 8-bit step apart. Hue decides which half to keep; luminance stays
// at y because each point tried lies on the segment.
Vec bisect_to_limit(double y, double target_hue) {
    auto [left, right] = bisect_to_segment(y, target_hue);
    double left_hue = hue_of(left);
    for (int axis = 0; axis < 3; ++axis) {
        // A channel that does not vary along the segment has nothing to bisect, and set_coordinate
        // would divide by zero.
        if (left[axis] == right[axis]) continue;
        int l_plane, r_plane;
        // Both indexes are rounded outwards so that the planes enclose the segment. Ends at 10.2
        // and 20.7 give floor(9.7) = 9 and ceil(20.2) = 21, that is borders 9.5 and 21.5. The
        // other branch mirrors this for a falling channel.
        if (left[axis] < right[axis]) {
            l_plane = int(std::floor(true_delinearized(left[axis]) - 0.5));
            r_plane = int(std::ceil(true_delinearized(right[axis]) - 0.5));
        } else {
            l_plane = int(std::ceil(true_delinearized(left[axis]) - 0.5));
            r_plane = int(std::floor(true_delinearized(right[axis]) - 0.5));
        }
        // The indexes run from -1 to 255 at most, a span of 256, which eight halvings bring down
        // to 1.
        for (int i = 0; i < 8; ++i) {
            if (std::abs(r_plane - l_plane) <= 1) break;
            const int m_plane = int(std::floor((l_plane + r_plane) / 2.0));
            const Vec mid = set_coordinate(left, critical_plane(m_plane), right, axis);
            const double mid_hue = hue_of(mid);
            if (in_cyclic_order(left_hue, target_hue, mid_hue)) {
                right = mid;
                r_plane = m_plane;
            } else {
                left = mid;
                // left_hue has to move with left, as the order test starts from it. The right
                // end's hue is not used, so it is not tracked.
                left_hue = mid_hue;
                l_plane = m_plane;
            }
        }
    }
    return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// Solves adapted = 400 * f / (f + 27.13) for f and then undoes the power of 0.42. Magnitudes above
// 400 have no source value; they make the quotient negative, and max turns it into 0 before pow
// could give NaN.
double inverse_chromatic_adaptation(double adapted) {
    const double a = std::abs(adapted);
    const double base = std::max(0.0, 27.13 * a / (400.0 - a));
    return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Newton's method on J for an in-gamut answer; 0 when there is none.
Argb find_result_by_j(double hue_radians, double chroma, double y) {
    const Viewing& vc = viewing();
    // Starting guess from luminance alone: y = 18.4 starts near J = 47. Later rounds correct it.
    double j = std::sqrt(y) * 11.0;
    const double t_inner = 1 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    const double e_hue = 0.25 * (std::cos(hue_radians + 2.0) + 3.8);
    const double p1 = e_hue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double h_sin = std::sin(hue_radians), h_cos = std::cos(hue_radians);
    for (int round = 0; round < 5; ++round) {
        const double jn = j / 100.0;
        // Zero chroma or zero J would otherwise lead to a division by zero; alpha 0 makes the
        // colour grey.
        const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jn);
        const double t = std::pow(alpha * t_inner, 1.0 / 0.9);
        const double ac = vc.aw * std::pow(jn, 1.0 / vc.c / vc.z);
        const double p2 = ac / vc.nbb;
        // Inverts the chroma formula of cam16_hue_chroma: gamma is the distance from grey along
        // the fixed hue, from which a and b and then the three responses follow.
        const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * h_cos + 108.0 * t * h_sin);
        const double a = gamma * h_cos, b = gamma * h_sin;
        const double ra = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
        const double ga = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
        const double ba = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
        const Vec linrgb = mul({inverse_chromatic_adaptation(ra), inverse_chromatic_adaptation(ga),
                                inverse_chromatic_adaptation(ba)},
                               linrgb_from_scaled_discount);
        // A negative channel means the colour lies outside sRGB at this J. The search ends and
        // solve falls back to the bisection.
        if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
        const double fnj = y_from_linrgb[0] * linrgb[0] + y_from_linrgb[1] * linrgb[1] + y_from_linrgb[2] * linrgb[2];
        // Also keeps the divisor of the Newton step below above zero.
        if (fnj <= 0) return 0;
        // The last round is accepted however far it is from y, so the loop ends in an answer or a
        // 0 after five rounds at most.
        if (round == 4 || std::abs(fnj - y) < 0.002) {
            if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
            return argb_from_linrgb(linrgb);
        }
        // Treats luminance as growing with the square of J, so the slope is 2 * fnj / j. With j =
        // 50, fnj = 20 and y = 18 the next J is 50 - 2 * 50 / 40 = 47.5.
        j = j - (fnj - y) * j / (2 * fnj);
    }
    return 0;
}

// Contrast of tones (WCAG ratio of their luminances).
double ratio_of_ys(double y1, double y2) {
    // Equal luminances give a ratio of 1, whichever is picked as lighter. White on black gives 105
    // / 5 = 21, the largest ratio for tones in range.
    const double lighter = std::max(y1, y2), darker = lighter == y2 ? y1 : y2;
    return (lighter + 5.0) / (darker + 5.0);
}
double ratio_of_tones(double a, double b) {
    return ratio_of_ys(y_from_lstar(std::clamp(a, 0.0, 100.0)), y_from_lstar(std::clamp(b, 0.0, 100.0)));
}
// The tone above the given one that reaches the ratio, or -1 when none up to 100 does. For tone 6
// and ratio 4.5 the luminance needed is about 20.5, tone 52.4, and the answer 52.8.
double lighter(double tone, double ratio) {
    if (tone < 0.0 || tone > 100.0) return -1.0;
    const double dark_y = y_from_lstar(tone);
    const double light_y = ratio * (dark_y + 5.0) - 5.0;
    const double real = ratio_of_ys(light_y, dark_y);
    if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
    // The extra 0.4 goes slightly past the exact tone, so the ratio is met with a small margin.
    // darker subtracts it for the same effect.
    const double value = lstar_from_y(light_y) + 0.4;
    return value < 0 || value > 100 ? -1 : value;
}
// The mirror of lighter. Tone 30 cannot have a darker partner at ratio 7: 11.2 / 7 - 5 is
// negative, so the result is -1.
double darker(double tone, double ratio) {
    if (tone < 0.0 || tone > 100.0) return -1.0;
    const double light_y = y_from_lstar(tone);
    const double dark_y = (light_y + 5.0) / ratio - 5.0;
    const double real = ratio_of_ys(light_y, dark_y);
    if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
    const double value = lstar_from_y(dark_y) - 0.4;
    return value < 0 || value > 100 ? -1 : value;
}
// Falls back to white when the ratio is out of reach, so the result is a usable tone but may miss
// the ratio. darker_unsafe falls back to black.
double lighter_unsafe(double tone, double ratio) {
    const double v = lighter(tone, ratio);
    return v < 0.0 ? 100.0 : v;
}
double darker_unsafe(double tone, double ratio) {
    const double v = darker(tone, ratio);
    return v < 0.0 ? 0.0 : v;
}
// The tone is rounded first: 59.4 still prefers a light foreground, 59.5 does not.
bool prefers_light_foreground(double tone) { return round_half_up(tone) < 60.0; }

double foreground_tone(double bg, double ratio) {
    const double light = lighter_unsafe(bg, ratio), dark = darker_unsafe(bg, ratio);
    const double light_ratio = ratio_of_tones(light, bg), dark_ratio = ratio_of_tones(dark, bg);
    if (prefers_light_foreground(bg)) {
        // When both sides miss the ratio by nearly the same amount, the light preference stands.
        const bool negligible =
            std::abs(light_ratio - dark_ratio) < 0.1 && light_ratio < ratio && dark_ratio < ratio;
        return light_ratio >= ratio || light_ratio >= dark_ratio || negligible ? light : dark;
    }
    return dark_ratio >= ratio || dark_ratio >= light_ratio ? dark : light;
}

// The roles and their rules.

enum class Pal { primary, secondary, tertiary, neutral, neutral_variant, error };

// One enumerator per entry of BV_SCHEME_ROLES, followed by two that are not colours of the scheme.
// A role added to the list also needs a case in rule(), or it ends up as neutral tone 0, black.
enum class R {
#define BV_ROLE_ID(name) name,
    BV_SCHEME_ROLES(BV_ROLE_ID)
#undef BV_ROLE_ID
    highest_surface,  // surfaceBright when dark, surfaceDim when light
    none
};

// What a role asks for before contrast is applied. The table in rule() fills it by position, so
// new fields belong at the end.
struct Rule {
    Pal palette;
    double light, dark;  // tones
    bool is_background = false;
    R background = R::none;
    double contrast = 0;        // wanted against the background, at the standard level
    R container = R::none;      // a tone-delta pair (container nearer the background, delta 10)
    R accent = R::none;
};

Rule rule(R r) {
    using enum R;
    auto surface_rule = [](double l, double d) { return Rule{Pal::neutral, l, d, true}; };
    auto accent_rule = [](Pal p, R container, R accent, bool is_container) {
        // Both roles of a pair name the same container and accent, so either one leads to the same
        // calculation. A container's contrast of 1 is met by any two tones, so contrast alone
        // never moves it.
        return is_container ? Rule{p, 90, 30, true, highest_surface, 1, container, accent}
                            : Rule{p, 40, 80, true, highest_surface, 4.5, container, accent};
    };
    switch (r) {
    // Surfaces have no background of their own, which is where the recursion in Resolver::tone
    // ends. A background that led back to its own role would recurse without end.
    case surface: return surface_rule(98, 6);
    case surfaceDim: return surface_rule(87, 6);
    case surfaceBright: return surface_rule(98, 24);
    case surfaceContainerLowest: return surface_rule(100, 4);
    case surfaceContainerLow: return surface_rule(96, 10);
    case surfaceContainer: return surface_rule(94, 12);
    case surfaceContainerHigh: return surface_rule(92, 17);
    case surfaceContainerHighest: return surface_rule(90, 22);
    case onSurface: return {Pal::neutral, 10, 90, false, highest_surface, 7};
    case surfaceVariant: return {Pal::neutral_variant, 90, 30, true};
    case onSurfaceVariant: return {Pal::neutral_variant, 30, 80, false, highest_surface, 4.5};
    case inverseSurface: return {Pal::neutral, 20, 90, true};
    case inverseOnSurface: return {Pal::neutral, 95, 20, false, inverseSurface, 7};
    case outline: return {Pal::neutral_variant, 50, 60, false, highest_surface, 3};
    case outlineVariant: return {Pal::neutral_variant, 80, 30, false, highest_surface, 1};
    case shadow:
    case scrim: return {Pal::neutral, 0, 0};
    case primary: return accent_rule(Pal::primary, primaryContainer, primary, false);
    case primaryContainer: return accent_rule(Pal::primary, primaryContainer, primary, true);
    case onPrimary: return {Pal::primary, 100, 20, false, primary, 7};
    case onPrimaryContainer: return {Pal::primary, 30, 90, false, primaryContainer, 4.5};
    case inversePrimary: return {Pal::primary, 80, 40, false, inverseSurface, 4.5};
    case secondary: return accent_rule(Pal::secondary, secondaryContainer, secondary, false);
    case secondaryContainer: return accent_rule(Pal::secondary, secondaryContainer, secondary, true);
    case onSecondary: return {Pal::secondary, 100, 20, false, secondary, 7};
    case onSecondaryContainer: return {Pal::secondary, 30, 90, false, secondaryContainer, 4.5};
    case tertiary: return accent_rule(Pal::tertiary, tertiaryContainer, tertiary, false);
    case tertiaryContainer: return accent_rule(Pal::tertiary, tertiaryContainer, tertiary, true);
    case onTertiary: return {Pal::tertiary, 100, 20, false, tertiary, 7};
    case onTertiaryContainer: return {Pal::tertiary, 30, 90, false, tertiaryContainer, 4.5};
    case error: return accent_rule(Pal::error, errorContainer, error, false);
    case errorContainer: return accent_rule(Pal::error, errorContainer, error, true);
    case onError: return {Pal::error, 100, 20, false, error, 7};
    case onErrorContainer: return {Pal::error, 30, 90, false, errorContainer, 4.5};
    case highest_surface:
    case none: break;
    }
    return {Pal::neutral, 0, 0};
}

// Turns a role into a colour for one seed and one mode. The rule gives palette and starting tone,
// the tone is adjusted against the background's own resolved tone, and the palette supplies the
// colour. Nothing is cached, so each role resolves its background chain anew.
class Resolver {
public:
    Resolver(Argb seed, bool dark) : dark_(dark) {
        const Hct s = hct_of(seed);
        // The order must match Pal, whose value is the index in argb(). Only the seed's hue is
        // used, with a fixed chroma per palette; the last entry, for errors, does not depend on
        // the seed at all.
        palettes_ = {TonalPalette{s.hue, 36.0}, TonalPalette{s.hue, 16.0},
                     TonalPalette{sanitize_degrees(s.hue + 60.0), 24.0}, TonalPalette{s.hue, 6.0},
                     TonalPalette{s.hue, 8.0}, TonalPalette{25.0, 84.0}};
    }

    Argb argb(R r) const { return palettes_[std::size_t(rule(r).palette)].tone(tone(r)); }

private:
    // Must be applied before rule(), which has no entry for highest_surface.
    R actual(R r) const { return r == R::highest_surface ? (dark_ ? R::surfaceBright : R::surfaceDim) : r; }
    double raw(const Rule& x) const { return dark_ ? x.dark : x.light; }

    double tone(R r) const {
        r = actual(r);
        const Rule x = rule(r);
        // Paired roles depend on each other's tone and leave here; the steps below handle a role
        // on its own.
        if (x.container != R::none) return pair_tone(r, x);
        double answer = raw(x);
        if (x.background == R::none) return answer;
        // Resolved, not raw, so contrast is measured against the tone really shown. onPrimary goes
        // through primary to highest_surface and stops there.
        const double bg = tone(x.background);
        // The tone moves only when contrast falls short. In light mode onPrimary is 100 on 40,
        // about 6.5 of the 7 wanted; with nothing lighter left, it stays at 100.
        if (ratio_of_tones(bg, answer) < x.contrast) answer = foreground_tone(bg, x.contrast);
        if (x.is_background && 50 <= answer && answer < 60) answer = ratio_of_tones(49, bg) >= x.contrast ? 49 : 60;
        return answer;
    }

    // The container is the nearer role of its pair, the accent the farther.
    double pair_tone(R r, const Rule& x) const {
        const Rule nearer = rule(x.container), farther = rule(x.accent);
        constexpr double delta = 10;
        // The accent lies on the lighter side of its container in dark mode and on the darker side
        // in light mode; multiplying by dir makes one test serve both.
        const double dir = dark_ ? 1 : -1;
        double n = raw(nearer), f = raw(farther);
        const double bg = tone(x.background);
        if (ratio_of_tones(bg, n) < nearer.contrast) n = foreground_tone(bg, nearer.contrast);
        if (ratio_of_tones(bg, f) < farther.contrast) f = foreground_tone(bg, farther.contrast);
        // The accent gives way first, and the container only if the accent hits the end of the
        // scale. In dark mode 95 and 97 become 95 and 100, still too close, and then 90 and 100.
        if ((f - n) * dir < delta) {
            f = std::clamp(n + delta * dir, 0.0, 100.0);
            if ((f - n) * dir < delta) n = std::clamp(f - delta * dir, 0.0, 100.0);
        }
        // Keeps both tones out of 50 to 59 while holding the distance. In dark mode 55 and 65
        // become 60 and 70; in light mode 55 and 45 become 49 and 39.
        if (50 <= n && n < 60) {
            if (dir > 0) {
                n = 60;
                f = std::max(f, n + delta * dir);
            } else {
                n = 49;
                f = std::min(f, n + delta * dir);
            }
        } else if (50 <= f && f < 60) {
            // Only the accent is in the band, and it moves away from the container, so the
            // distance of 10 still holds.
            f = dir > 0 ? 60 : 49;
        }
        return r == x.container ? n : f;
    }

    bool dark_;
    std::array<TonalPalette, 6> palettes_;
};

}  // namespace

Hct hct_of(Argb argb) {
    const auto [hue, chroma] = cam16_hue_chroma(argb);
    // Tone comes from the Y of XYZ alone; hue and chroma come from the appearance model.
    return {hue, chroma, lstar_from_y(mul(linrgb_of(argb), srgb_to_xyz)[1])};
}

Argb solve(double hue, double chroma, double tone) {
    // Near grey the hue has no effect, and near black or white there is no room for chroma, so a
    // plain grey of that tone is the answer.
    if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return argb_from_lstar(tone);
    const double hue_radians = sanitize_degrees(hue) / 180 * pi;
    const double y = y_from_lstar(tone);
    // 0 means that the chroma asked for does not fit in sRGB at this tone. The bisection then
    // keeps hue and tone and gives up chroma.
    if (const Argb exact = find_result_by_j(hue_radians, chroma, y)) return exact;
    return argb_from_linrgb(bisect_to_limit(y, hue_radians));
}

Argb TonalPalette::tone(double t) const {
    // Yellows at 99 are the average of 98 and 100, as the reference has it.
    if (t == 99 && hue >= 105 && hue < 125) {
        // These calls do not come back here, since neither 98 nor 100 is 99.
        const Argb a = tone(98), b = tone(100);
        auto avg = [&](int shift) { return int(round_half_up((((a >> shift) & 255) + ((b >> shift) & 255)) / 2.0)); };
        return argb_of(avg(16), avg(8), avg(0));
    }
    return solve(hue, chroma, t);
}

// Resolves each role in the list through one Resolver, so all of them share the same palettes and
// mode.
Scheme tonal_spot(Argb seed, bool dark) {
    const Resolver resolver(seed, dark);
    Scheme s;
#define BV_SCHEME_SET(name) s.name = resolver.argb(R::name);
    BV_SCHEME_ROLES(BV_SCHEME_SET)
#undef BV_SCHEME_SET
    return s;
}

}  // namespace bv::screens::colour
