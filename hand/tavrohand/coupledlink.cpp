/*
 * Solves the linkage with the law of cosines in triangles ADB and BDC, which share the side BD;
 * the difference of their angles at D is the angle between AD and the lever CD.
 */
#include "hand/tavrohand/coupledlink.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hand::tavrohand {

namespace {
double safe_acos(double x) { return std::acos(std::clamp(x, -1.0, 1.0)); }
double norm2(double x, double y) { return std::sqrt(x * x + y * y); }
}  // namespace

double compute_joint_angle_4(double joint_angle_3_deg) {
    constexpr double pi = std::numbers::pi;
    const double Ax = 0.0, Ay = 0.0, Bx = 4.55, By = -7.5;
    const double AD_len = 30.0;
    const double theta3 = joint_angle_3_deg * (pi / 180);
    const double Dx = AD_len * std::sin(theta3), Dy = AD_len * std::cos(theta3);
    const double AB = norm2(Bx - Ax, By - Ay), AD = norm2(Dx - Ax, Dy - Ay), BD = norm2(Bx - Dx, By - Dy);
    const double cos_ADB = ((AD * AD + BD * BD) - AB * AB) / ((2.0 * AD) * BD);
    const double angle_ADB = safe_acos(cos_ADB);
    // CD = 9.92 and BC = 32.6 enter squared: 98.4064 and 1062.76.
    const double cos_BDC = ((BD * BD + 98.4064) - 1062.76) / ((2.0 * BD) * 9.92);
    const double angle_BDC = safe_acos(cos_BDC);
    const double angle_ADC = angle_BDC - angle_ADB;
    // Taking off 45° puts joint 4 near 0 when joint 3 is 0: there BDC is about 51.9° and ADB 6.9°,
    // which leaves 45.0°.
    return (angle_ADC - pi / 4) * (180 / pi);
}

}  // namespace hand::tavrohand
