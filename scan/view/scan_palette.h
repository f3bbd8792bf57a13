#pragma once
// Colours of the scan view's points by intensity (0..255).

#include <QColor>
#include <QString>
#include <QStringList>

enum class ScanPalette {
    // The view's own colours: (intensity, 255 - intensity, 100), weak returns
    // green, strong ones red.
    Classic,
    // Perceptually uniform maps that read the same for the common kinds of
    // colour blindness and in grey: dark blue/purple for weak returns, yellow
    // for strong ones.
    Viridis,
    Cividis,
};

constexpr int SCAN_PALETTE_COUNT = 3;

// The colour of `intensity` (clamped to 0..255) in `palette`.
QColor palette_colour(ScanPalette palette, int intensity);
// The name shown in the palette chooser.
QString palette_name(ScanPalette palette);
