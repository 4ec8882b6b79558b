// Closed-form finger kinematics, tendon lengths and the in-plane orthogonal vector.
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "kh_test_util.hpp"
#include "tests/support/outcome.hpp"

namespace {

using hand::kesmarhand::compute_v3;
using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::kh_fk;
using hand::kesmarhand::kh_ik;
using hand::kesmarhand::kh_ik_xyz;
using hand::kesmarhand::kh_rope_calc;
using hand::kesmarhand::KhIk;
using hand::kesmarhand::Transform;
using hand::test::error_of;
using kh_test::near;
constexpr double pi = std::numbers::pi;

// The tests compare these messages whole, so a change of wording or punctuation in the solver
// breaks them. This one says that cos(β) is outside [-1, 1] and the target cannot be reached.
const std::string COS_BETA = "cos(β) 超出 [-1, 1]，目标点不可达";
// Says that the inverse has no valid solution because none has theta3 > 0. A NaN target ends here
// too.
const std::string NO_THETA3 = "逆解无有效解：没有 theta3 > 0 的解";
const std::string THETA2 = "theta2 超出 [-30, 180]";

TEST(KhClosedForm, ForwardGoldenPoints) {
    const auto zero = kh_fk(0, 0, 0);
    Transform t01;
    // The initializer fills row by row: the last column puts joint 1 at height 14, and the rest is
    // the fixed axis change at θ1 = 0.
    t01 << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 14, 0, 0, 0, 1;
    EXPECT_EQ(zero.T01, t01);
    EXPECT_EQ(zero.t_end, Eigen::Vector4d(0, 0, 87.8857, 1));
    // The brackets fix the order of the additions, because the comparison is exact and another
    // order could round differently.
    EXPECT_EQ(zero.t_end[2], ((14 + 17.9) + 27.4847) + 28.501);
    // Joint 1 sits at height 14, so a quarter turn swings the remaining 87.8857 - 14 = 73.8857
    // towards -y. In the next line joint 2 at 31.9 swings 27.4847 + 28.501 = 55.9857 towards +x.
    EXPECT_TRUE(near(kh_fk(pi / 2, 0, 0).t_end, Eigen::Vector4d(0, -73.8857, 14, 1), 1e-12));
    EXPECT_TRUE(near(kh_fk(0, pi / 2, 0).t_end, Eigen::Vector4d(55.9857, 0, 31.9, 1), 1e-12));
    // The first frame depends on θ1 alone and the second on θ1 and θ2. Changing the later angles
    // must not alter a single bit.
    EXPECT_EQ(kh_fk(0.3, 0.2, 0.9).T01, kh_fk(0.3, -1.0, 0.1).T01);
    EXPECT_EQ(kh_fk(0.3, 0.2, 0.9).T02, kh_fk(0.3, 0.2, -0.4).T02);
}

TEST(KhClosedForm, ForwardAgreesWithTheModelFrames) {
    const KH_ModifiedKinematics kin;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int n = 0; n < 100; ++n) {
        const double a = u(gen), b = u(gen), c = u(gen);
        const auto cf = kh_fk(a, b, c);
        // Joint 4 gets a random angle that the closed form does not take, so the end position has
        // to be independent of it.
        const auto fk = kin.mdh_forward({a, b, c, u(gen)});
        EXPECT_TRUE(near(cf.T01, fk.T_list[0], 1e-12));
        EXPECT_TRUE(near(cf.T02, fk.T_list[1], 1e-12));
        EXPECT_TRUE(near(cf.T03, fk.T_list[2], 1e-12));
        EXPECT_TRUE(near(cf.t_end.head<3>(), fk.T.block<3, 1>(0, 3), 1e-12));
    }
}

TEST(KhClosedForm, InverseTable) {
    // The expected value holds either the three angles or the full error text.
    struct Case {
        const char* name;
        Eigen::Vector3d target;
        hand::test::Outcome<Eigen::Vector3d> expected;
    };
    const auto end = [](double a, double b, double c) { return Eigen::Vector3d(kh_fk(a, b, c).t_end.head<3>()); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double deg = pi / 180;
    // Two bent poses can reach one point, and the solver returns the one with positive θ3. For
    // (0.1, 0.5, -0.7) the line from joint 2 to the end point is atan2(18.361, 49.284) = 0.3567
    // away from the first link, so θ2 becomes 0.5 - 2 · 0.3567 = -0.2133. Reach from joint 2 runs
    // from 28.501 - 27.4847 = 1.0163 to 55.9857: the target at height 31.6 is about 0.58 away and
    // the one at 200 is 168.1 away, so both fail.
    const Case cases[] = {
        // Rounding puts cos(β) one ulp above 1 here; the edge of the workspace is reachable.
        {"straight finger", {0, 0, 87.8857}, Eigen::Vector3d(0, 0, 0)},
        {"inverse of forward", end(0.3, 0.5, 0.7), Eigen::Vector3d(0.3, 0.5, 0.7)},
        {"mirror pose", end(0.1, 0.5, -0.7), Eigen::Vector3d(0.1, -0.2133, 0.7)},
        {"joint 2 centre", {0, 0, 31.9}, hand::test::Fails{COS_BETA}},
        {"too far", {0, 0, 200}, hand::test::Fails{COS_BETA}},
        {"not a number", {nan, 0, 50}, hand::test::Fails{NO_THETA3}},
        {"theta2 below -30 deg", end(0, -0.6, 0.2), hand::test::Fails{THETA2}},
        // Curled: the end point lies nearer the joint-1 axis than joint 2, with cos β well
        // inside [-1, 1] (0.9647 for the first).
        {"curled finger", end(5 * deg, 80 * deg, 30 * deg), Eigen::Vector3d(5 * deg, 80 * deg, 30 * deg)},
        {"curled, nearer the axis than joint 2", {30, 0, 20}, Eigen::Vector3d(0, 0.96606, 1.91326)},
        {"curled past the joint-1 axis", end(10 * deg, 110 * deg, 90 * deg), Eigen::Vector3d(10 * deg, 110 * deg, 90 * deg)},
        {"curled past the axis at the joint-1 limit", end(-30 * deg, 80 * deg, 90 * deg),
         Eigen::Vector3d(-30 * deg, 80 * deg, 90 * deg)},
        // Nearer joint 2 than links 3 and 4 can fold: out of reach in either plane.
        {"curled, too near joint 2", {0.5, 0, 31.6}, hand::test::Fails{COS_BETA}},
        // Reachable only in the plane facing it, at θ1 = -170°, outside joint 1's range:
        // that pose is returned all the same.
        {"facing plane beyond joint 1's range", end(-170 * deg, 20 * deg, 30 * deg),
         Eigen::Vector3d(-170 * deg, 20 * deg, 30 * deg)},
    };
    for (const Case& c : cases) {
        if (const auto* f = std::get_if<hand::test::Fails>(&c.expected)) {
            EXPECT_EQ(error_of([&] { kh_ik_xyz(c.target[0], c.target[1], c.target[2]); }), f->message) << c.name;
        } else {
            KhIk r;
            ASSERT_NO_THROW(r = kh_ik_xyz(c.target[0], c.target[1], c.target[2])) << c.name;
            // The tolerance is loose because the table holds rounded angles such as 0.96606. The
            // check on the end point below is the strict one, at 1e-9.
            EXPECT_TRUE(near(Eigen::Vector3d(r.theta1, r.theta2, r.theta3), std::get<Eigen::Vector3d>(c.expected), 1e-4))
                << c.name;
            EXPECT_TRUE(near(end(r.theta1, r.theta2, r.theta3), c.target, 1e-9)) << c.name;
        }
    }
}

// Every pose of the finger's declared ranges on a 5° grid comes back from its end point;
// the poses with θ2 below -30° are refused for it.
TEST(KhClosedForm, InverseRoundTripsTheDeclaredRanges) {
    const double deg = pi / 180;
    // Failures are counted and the first five are described, so that a broken solver does not
    // flood the log with up to 7657 grid poses.
    int failures = 0;
    const auto fail = [&](int a, int b, int c, const std::string& what) {
        if (++failures <= 5) ADD_FAILURE() << "(" << a << "°, " << b << "°, " << c << "°): " << what;
    };
    for (int a = -30; a <= 30; a += 5) {
        for (int b = -40; b <= 110; b += 5) {
            for (int c = 0; c <= 90; c += 5) {
                const Eigen::Vector3d q(a * deg, b * deg, c * deg);
                const Eigen::Vector4d t_end = kh_fk(q[0], q[1], q[2]).t_end;
                // This covers -40° and -35°. The limit itself, -30°, goes on to the round trip and
                // has to be accepted.
                if (b < -30) {
                    const std::string e = error_of([&] { kh_ik(t_end); });
                    if (e != THETA2) fail(a, b, c, e);
                    continue;
                }
                try {
                    const KhIk r = kh_ik(t_end);
                    const auto ok = near(Eigen::Vector3d(r.theta1, r.theta2, r.theta3), q, 1e-9);
                    if (!ok) fail(a, b, c, ok.message());
                } catch (const std::invalid_argument& e) {
                    fail(a, b, c, e.what());
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Beyond the 5° grid: random poses over joint 1's range, θ2 up to 180° and θ3 up to π,
// where the end point may lie behind the joint-1 axis.
TEST(KhClosedForm, InverseRoundTripsRandomPosesWithinJointOnesRange) {
    std::mt19937 gen(17);
    // θ1 stays within ±30° because there the solver has to return the original pose, even when the
    // finger curls back over the axis.
    std::uniform_real_distribution<double> t1(-pi / 6, pi / 6), t2(-pi / 6, pi), t3(0, pi);
    for (int n = 0; n < 20000; ++n) {
        const Eigen::Vector3d q(t1(gen), t2(gen), t3(gen));
        KhIk r;
        // ASSERT ends the test at the first bad pose and prints its angles, which is enough to
        // reproduce it.
        ASSERT_NO_THROW(r = kh_ik(kh_fk(q[0], q[1], q[2]).t_end)) << q.transpose();
        ASSERT_TRUE(near(Eigen::Vector3d(r.theta1, r.theta2, r.theta3), q, 1e-8)) << q.transpose();
    }
}

// Over the whole turn of joint 1, a pose whose end point lies beyond joint 2 (seen from the
// joint-1 axis) comes back; beyond ±150° a pose within joint 1's ±30° that reaches the
// same point may be preferred.
TEST(KhClosedForm, InverseRoundTripsOverTheWorkspace) {
    std::mt19937 gen(11);
    // The small offsets keep θ1 off -π, which is the same direction as π, and θ2 off its -30°
    // limit, where rounding could decide the result.
    std::uniform_real_distribution<double> t1(-pi + 1e-9, pi), t2(-pi / 6 + 1e-9, pi / 2), t3(0, pi);
    int tried = 0, turned = 0;
    for (int n = 0; n < 2000; ++n) {
        const double a = t1(gen), b = t2(gen), c = t3(gen);
        // The sum is how far the end point lies beyond joint 2 across the finger. For θ2 = 0 and
        // θ3 = π it is 27.4847 - 28.501 = -1.0163, so that pose is skipped. Such a point may also
        // be reached with joint 1 turned by half a turn, and the original angles need not come
        // back.
        if (27.4847 * std::cos(b) + 28.501 * std::cos(b + c) < 1e-3) continue;  // folded behind joint 2
        ++tried;
        const Eigen::Vector4d t_end = kh_fk(a, b, c).t_end;
        const auto r = kh_ik(t_end);
        // A pose given at θ1 = 170° may be answered at -10°, the same plane seen from the other
        // side. The angles then differ by design, so the end point is compared instead.
        if (std::abs(a) > 5 * pi / 6 && std::abs(r.theta1) <= pi / 6) {
            ++turned;
            ASSERT_TRUE(near(kh_fk(r.theta1, r.theta2, r.theta3).t_end, t_end, 1e-9)) << a << " " << b << " " << c;
            continue;
        }
        ASSERT_TRUE(near(Eigen::Vector3d(r.theta1, r.theta2, r.theta3), Eigen::Vector3d(a, b, c), 1e-9))
            << a << " " << b << " " << c;
    }
    // Guards against a test that passes without testing: more than half of the draws must survive
    // the filter, and the turned branch must have been taken.
    EXPECT_GT(tried, 1000);
    EXPECT_GT(turned, 0);
}

// The straight finger is the edge of the workspace, where rounding pushes the law of
// cosines past ±1 and θ2 = -30° a hair below its limit: every such pose the forward
// function gives is still solved, back to its own angles.
TEST(KhClosedForm, InverseAcceptsEveryStraightFingerPose) {
    const double deg = pi / 180;
    // Refusals and wrong angles are counted apart, over 1440 · 241 = 347040 poses.
    int refused = 0, off = 0;
    for (int a = -720; a < 720; ++a) {        // θ1 in quarter degrees over the full turn
        for (int b = -60; b <= 180; ++b) {    // θ2 in half degrees from -30° to 90°
            const double t1 = a * deg / 4, t2 = b * deg / 2;
            try {
                const KhIk r = kh_ik(kh_fk(t1, t2, 0.0).t_end);
                // Near cos = 1, one rounding step of 1.1e-16 is already about 1.5e-8 rad after
                // acos. The 1e-9 demanded here leaves no room for such an error in θ3.
                if (!near(Eigen::Vector3d(r.theta1, r.theta2, r.theta3), Eigen::Vector3d(t1, t2, 0.0), 1e-9)) ++off;
            } catch (const std::invalid_argument& e) {
                if (++refused <= 3) ADD_FAILURE() << "θ1 " << a / 4.0 << "°, θ2 " << b / 2.0 << "°: " << e.what();
            }
        }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(off, 0);
}

TEST(KhClosedForm, InverseReadsTheFirstColumn) {
    const Eigen::Vector4d column = kh_fk(0.3, 0.5, 0.7).t_end;
    Transform t = Transform::Identity();
    // The rest of the matrix stays identity, so its last column holds no position. The solver must
    // take the point from column 0 to match the plain vector.
    t.col(0) = column;
    const KhIk a = kh_ik(column), b = kh_ik(t);
    EXPECT_EQ(a.theta1, b.theta1);
    EXPECT_EQ(a.theta3, b.theta3);
    // Two entries are too few for a point and are refused rather than padded.
    EXPECT_THROW(kh_ik(Eigen::Vector2d(1, 2)), std::invalid_argument);
}

TEST(KhRope, LengthTable) {
    struct Case {
        double t1, t2, t3, l, r, m;
    };
    // Turning θ1 to 0.3 shortens the left tendon from 42.13 to 40.70, lengthens the right one to
    // 43.37 and leaves the middle one at 54.47. Bending θ2 by 90° shortens all three.
    const Case cases[] = {
        {0, 0, 0, 42.13382, 42.13382, 54.46739},
        {0.3, 0, 0, 40.69747, 43.37220, 54.46739},
        {0, pi / 2, 0, 26.81426, 26.81426, 36.71824},
        {0, pi / 4, pi / 4, 35.17056, 35.17056, 39.22465},
        {0.2, 1.0, -0.5, 31.92369, 33.71333, 46.21182},
    };
    for (const Case& c : cases) {
        const auto rope = kh_rope_calc(c.t1, c.t2, c.t3);
        // The tolerance is half a unit in the fifth decimal, the precision of the table.
        EXPECT_NEAR(rope.rope_L, c.l, 5e-6) << c.t1 << " " << c.t2 << " " << c.t3;
        EXPECT_NEAR(rope.rope_R, c.r, 5e-6);
        EXPECT_NEAR(rope.rope_M, c.m, 5e-6);
    }
}

TEST(KhRope, SymmetriesAndIndependence) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int n = 0; n < 50; ++n) {
        const double a = u(gen), b = u(gen), c = u(gen);
        // Negating θ1 mirrors the finger, so left and right must swap.
        const auto r = kh_rope_calc(a, b, c), m = kh_rope_calc(-a, b, c);
        EXPECT_NEAR(r.rope_L, m.rope_R, 1e-12);
        EXPECT_NEAR(r.rope_R, m.rope_L, 1e-12);
        const auto other3 = kh_rope_calc(a, b, c + 0.7);
        // θ3 does not enter the side tendons, hence exact equality. The middle tendon ignores θ1,
        // checked to within rounding.
        EXPECT_EQ(r.rope_L, other3.rope_L);
        EXPECT_EQ(r.rope_R, other3.rope_R);
        EXPECT_NEAR(kh_rope_calc(a + 0.4, b, c).rope_M, r.rope_M, 1e-12);
    }
    // 10 rad is far outside the finger's range. The function does not refuse it, and the lengths
    // must still be finite numbers.
    const auto wild = kh_rope_calc(0, 10, 0);
    EXPECT_TRUE(std::isfinite(wild.rope_L) && std::isfinite(wild.rope_M));
}

TEST(KhV3, Table) {
    const double r2 = std::sqrt(2.0), rh = std::sqrt(0.5);
    struct Case {
        Eigen::Vector3d v1, v2;
        double eps;
        hand::test::Outcome<Eigen::Vector3d> expected;
    };
    const std::string zero = "v2 is (near) zero vector";
    const std::string parallel = "v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2.";
    // The result is the part of v1 perpendicular to v2, stretched to the length of v1: (0, 3, 4)
    // against the z axis leaves (0, 3, 0), which becomes (0, 5, 0). The sign of v2 does not
    // matter. The zero test works on the squared length: 1e-5 squared is 1e-10, below eps = 1e-9,
    // while 1e-4 squared is 1e-8 and passes. With eps = 0.5, v2 = (0.5, 0.5, 0) has a squared
    // length of exactly 0.5 and is accepted, so the limit itself counts as long enough.
    const Case cases[] = {
        {{1, 1, 0}, {1, 0, 0}, 1e-9, Eigen::Vector3d(0, r2, 0)},
        {{-1, 1, 0}, {1, 0, 0}, 1e-9, Eigen::Vector3d(0, r2, 0)},
        {{-1, 1, 0}, {-1, 0, 0}, 1e-9, Eigen::Vector3d(0, r2, 0)},
        {{3, 4, 0}, {0, 0, 2}, 1e-9, Eigen::Vector3d(3, 4, 0)},
        {{0, 3, 4}, {0, 0, 7}, 1e-9, Eigen::Vector3d(0, 5, 0)},
        {{0, 1, 0}, {1e-5, 0, 0}, 1e-9, hand::test::Fails{zero}},
        {{0, 1, 0}, {1e-4, 0, 0}, 1e-9, Eigen::Vector3d(0, 1, 0)},
        {{0, 0, 0}, {0, 0, 0}, 1e-9, hand::test::Fails{zero}},
        {{0, 0, 0}, {1, 0, 0}, 1e-9, hand::test::Fails{parallel}},
        {{2, 0, 0}, {5, 0, 0}, 1e-9, hand::test::Fails{parallel}},
        {{-2, 0, 0}, {5, 0, 0}, 1e-9, hand::test::Fails{parallel}},
        {{1, 0.4, 0}, {1, 0, 0}, 0.5, hand::test::Fails{parallel}},
        {{0, 1, 0}, {0.5, 0.5, 0}, 0.5, Eigen::Vector3d(-rh, rh, 0)},
    };
    for (const Case& c : cases) {
        if (const auto* f = std::get_if<hand::test::Fails>(&c.expected)) {
            EXPECT_EQ(error_of([&] { compute_v3(c.v1, c.v2, c.eps); }), f->message) << c.v1.transpose();
        } else {
            const Eigen::VectorXd v3 = compute_v3(c.v1, c.v2, c.eps);
            EXPECT_TRUE(near(v3, std::get<Eigen::Vector3d>(c.expected), 1e-12)) << c.v1.transpose();
        }
    }
    // Both vectors need three components, and a two-entry v1 is refused even though v2 is
    // complete.
    EXPECT_THROW(compute_v3({1.0, 2.0}, {1.0, 2.0, 3.0}), std::invalid_argument);
}

}  // namespace
