/*
 * Casts one ray per hundredth of a degree from a fixed sensor position against a few wall segments
 * and two circles, and keeps the nearest hit as a distance and an intensity in two tables. The
 * geometry runs once, in the constructor; after that a lookup only wraps its angle and reads a
 * table.
 */
#include "sim/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

namespace {
constexpr double PI = 3.14159265358979323846;

// End points in metres, and the surface's intensity before it fades with distance.
struct Segment {
    double x1, y1, x2, y2;
    uint8_t intensity;
};

// Distance from (ox, oy) along (dx, dy) to the segment, or infinity.
double hit_segment(double ox, double oy, double dx, double dy, const Segment& s)
{
    const double ex = s.x2 - s.x1, ey = s.y2 - s.y1;
    // Solves origin + t * d = p1 + u * e by cross products; den near zero means parallel lines. As
    // d has length 1, t is in metres. At 0 degrees against the wall x = 7.5: den = 5, t = 4.9, u =
    // 0.38, a hit.
    const double den = dx * ey - dy * ex;
    if (std::fabs(den) < 1e-12)
        return std::numeric_limits<double>::infinity();
    const double wx = s.x1 - ox, wy = s.y1 - oy;
    const double t = (wx * ey - wy * ex) / den;
    const double u = (wx * dy - wy * dx) / den;
    if (t <= 0 || u < 0 || u > 1)
        return std::numeric_limits<double>::infinity();
    return t;
}

double hit_circle(double ox, double oy, double dx, double dy, double cx, double cy, double r)
{
    const double fx = ox - cx, fy = oy - cy;
    // With a direction of length 1 the quadratic is t * t + 2 * b * t + c = 0, and its smaller
    // root is the near side.
    const double b = fx * dx + fy * dy;
    const double c = fx * fx + fy * fy - r * r;
    const double disc = b * b - c;
    if (disc < 0)
        return std::numeric_limits<double>::infinity();
    const double t = -b - std::sqrt(disc);
    return t > 0 ? t : std::numeric_limits<double>::infinity();
}
}  // namespace

Scene::Scene()
{
    // Room 7.5 m x 5 m (metres), sensor at (2.6, 1.9).
    const double ox = 2.6, oy = 1.9;
    const Segment walls[] = {
        {0, 0, 7.5, 0, 110},
        {7.5, 0, 7.5, 5, 110},
        {7.5, 5, 0, 5, 110},
        {0, 5, 0, 0, 110},
        // cabinet against the top-left wall
        {0.8, 3.9, 1.9, 3.9, 200},
        {1.9, 3.9, 1.9, 4.6, 200},
        {0.8, 3.9, 0.8, 4.6, 200},
        // a low wall segment near the right
        {5.8, 0.9, 6.6, 1.7, 160},
    };
    for (int i = 0; i < STEPS; ++i) {
        const double a = double(i) / 100.0 * PI / 180.0;
        const double dx = std::cos(a), dy = std::sin(a);
        double best = std::numeric_limits<double>::infinity();
        uint8_t inten = 0;
        for (const Segment& s : walls) {
            const double t = hit_segment(ox, oy, dx, dy, s);
            if (t < best) {
                best = t;
                inten = s.intensity;
            }
        }
        const double pillar = hit_circle(ox, oy, dx, dy, 5.2, 3.4, 0.35);
        if (pillar < best) {
            best = pillar;
            inten = 230;
        }
        const double leg = hit_circle(ox, oy, dx, dy, 3.6, 1.0, 0.06);
        if (leg < best) {
            best = leg;
            inten = 180;
        }
        // A small, repeatable ripple so the points do not look machine-drawn.
        const double ripple = 4.0 * std::sin(double(i) * 0.37) + 3.0 * std::sin(double(i) * 1.13);
        double mm = std::isinf(best) ? 0.0 : best * 1000.0 + ripple;
        // The bounds keep the value within uint16_t and the fade factor at 0.5 or more. At 0
        // degrees: 4900 mm, intensity 110 * (1 - 4900 / 16000) = 76.
        mm = std::min(std::max(mm, 0.0), 8000.0);
        distance_[size_t(i)] = uint16_t(std::lround(mm));
        // Farther returns are weaker.
        intensity_[size_t(i)] = uint8_t(std::max(20.0, double(inten) * (1.0 - mm / 16000.0)));
    }
}

static size_t index_of(int angle_cdeg)
{
    // The remainder keeps the sign of the angle: -100 stays -100 and becomes 35900.
    int a = angle_cdeg % 36000;
    if (a < 0)
        a += 36000;
    return size_t(a);
}

uint16_t Scene::distance_mm(int angle_cdeg) const
{
    return distance_[index_of(angle_cdeg)];
}

uint8_t Scene::intensity(int angle_cdeg) const
{
    return intensity_[index_of(angle_cdeg)];
}

}  // namespace sim
