/*
 * Turns an intensity into a colour and a palette into its display name. Viridis and Cividis are
 * stretched from nine stops into 256-entry tables, each built on the first request for that
 * palette and then only read, so a colour per point costs one lookup. Classic needs no table and
 * is computed directly.
 */
#include "scan/view/scan_palette.h"

#include <algorithm>
#include <array>

namespace {
struct Rgb {
    int r, g, b;
};

// Nine evenly spaced stops of each map (matplotlib's viridis and cividis),
// interpolated linearly in between.
constexpr std::array<Rgb, 9> VIRIDIS{{{68, 1, 84},
                                      {72, 40, 120},
                                      {62, 73, 137},
                                      {49, 104, 142},
                                      {38, 130, 142},
                                      {31, 158, 137},
                                      {53, 183, 121},
                                      {110, 206, 88},
                                      {253, 231, 37}}};
constexpr std::array<Rgb, 9> CIVIDIS{{{0, 34, 78},
                                      {18, 53, 112},
                                      {59, 73, 108},
                                      {87, 93, 109},
                                      {112, 113, 115},
                                      {138, 135, 121},
                                      {166, 157, 117},
                                      {196, 181, 108},
                                      {254, 232, 56}}};

using Table = std::array<QRgb, 256>;

Table interpolate(const std::array<Rgb, 9>& stops)
{
    Table t{};
    for (int i = 0; i < 256; ++i) {
        // Spreads 0..255 over the eight gaps between stops. In VIRIDIS, i = 100 gives pos 3.14, so
        // k = 3 and f = 0.14, and the result lies just past stop 3: (47, 108, 142).
        const double pos = i / 255.0 * 8.0;
        // At i = 255 pos is exactly 8; holding k at 7 keeps k + 1 inside the array, and f = 1 then
        // yields the last stop.
        const int k = std::min(7, int(pos));
        const double f = pos - k;
        const Rgb& a = stops[size_t(k)];
        const Rgb& b = stops[size_t(k + 1)];
        // Adding 0.5 rounds to nearest, as int() alone would cut off the fraction.
        t[size_t(i)] =
            qRgb(int(a.r + (b.r - a.r) * f + 0.5), int(a.g + (b.g - a.g) * f + 0.5), int(a.b + (b.b - a.b) * f + 0.5));
    }
    return t;
}
}  // namespace

QColor palette_colour(ScanPalette palette, int intensity)
{
    // Keeps the table index in bounds, and 255 - i within a valid channel range.
    const int i = std::clamp(intensity, 0, 255);
    switch (palette) {
    case ScanPalette::Viridis: {
        static const Table table = interpolate(VIRIDIS);
        return QColor(table[size_t(i)]);
    }
    case ScanPalette::Cividis: {
        static const Table table = interpolate(CIVIDIS);
        return QColor(table[size_t(i)]);
    }
    case ScanPalette::Classic: break;
    }
    return QColor(i, 255 - i, 100);
}

QString palette_name(ScanPalette palette)
{
    switch (palette) {
    case ScanPalette::Viridis: return QStringLiteral("Viridis");
    case ScanPalette::Cividis: return QStringLiteral("Cividis");
    case ScanPalette::Classic: break;
    }
    return QStringLiteral("Classic");
}
