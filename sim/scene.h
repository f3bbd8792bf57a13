#pragma once
// The simulated room the sensor sees: a rectangular room with a pillar, a
// cabinet and a table leg, seen from a point off the centre, so a polar view
// of the stream looks like something recognisable.

#include <array>
#include <cstdint>

namespace sim {

class Scene {
public:
    Scene();
    // Distance in mm along the direction `angle_cdeg` (hundredths of a degree,
    // any value; reduced modulo 360 degrees), and the return's intensity.
    uint16_t distance_mm(int angle_cdeg) const;
    uint8_t intensity(int angle_cdeg) const;

private:
    static constexpr int STEPS = 36000;
    std::array<uint16_t, STEPS> distance_{};
    std::array<uint8_t, STEPS> intensity_{};
};

}  // namespace sim
