// Finite arguments at the extremes of the doubles: every result is finite, or the call is
// refused with std::invalid_argument (and the controllers print nothing first).
#include <cmath>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_kinematic.hpp"

namespace {

using hand::kesmarhand::AdmittanceGains;
using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::Transform;
using hand::kesmarhand::Vector6d;
using ::testing::HasSubstr;

// Finite by itself, since the largest double is about 1.797e308, but two of these added give
// infinity and one squared overflows at once. The cases therefore probe sums and products inside
// the code, not infinite input.
constexpr double big = 1e308;

// Reads the matrix storage in Eigen's column-major order and returns an owning copy, so a
// temporary made from a fixed-size frame may die after the call.
Eigen::VectorXd flat(const Eigen::MatrixXd& m) { return Eigen::Map<const Eigen::VectorXd>(m.data(), m.size()); }

// The result must be sized before the comma initializer runs, because Eigen fills existing room
// and never grows it.
Eigen::VectorXd joined(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    Eigen::VectorXd v(a.size() + b.size());
    v << a, b;
    return v;
}

// An unrotated frame whose origin lies x along the first axis. It serves both as an inverse target
// and as an input frame.
Transform at(double x) {
    Transform t = Transform::Identity();
    t(0, 3) = x;
    return t;
}

// One row of the table. Each result is flattened to a single vector, so one allFinite call covers
// frames, Jacobians and joint angles alike.
struct Case {
    const char* name;
    // The stream is handed on by the two controllers only; the other rows ignore it.
    std::function<Eigen::VectorXd(std::ostream* out)> run;
    const char* refusal;  // nullptr: a finite result
};

TEST(KhKinematicExtremes, FiniteArgumentsGiveFiniteResultsOrARefusal) {
    const KH_ModifiedKinematics kin;
    KH_ModifiedKinematics long_links;
    // At the angles q below, the links add up to roughly 1e308 · (1 + cos 0.4 + cos 0.9) ≈ 2.5e308
    // along the finger, which no double can hold, though every table entry is finite.
    long_links.set_mdh_params({0.0, big, big, big}, {0, std::numbers::pi / 2, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0});
    const std::vector<double> q{0.1, 0.4, 0.5, 0.5};
    const Vector6d zeros = Vector6d::Zero();
    // finished() yields a real matrix; without it the lambda would return an initializer that
    // refers to a dead temporary.
    const auto force = [](double f) { return (Vector6d() << f, f, f, 0, 0, 0).finished(); };
    // Builds a runnable case. F, dt and gains are captured by value because these parameters end
    // with this call, while kin and q are captured by reference and outlive the table.
    const auto joint = [&](std::vector<double> F, double dt, std::optional<AdmittanceGains> gains = std::nullopt) {
        return [&kin, &q, F, dt, gains](std::ostream* out) {
            const auto r = kin.joint_admittance_control(F, q, {.admittance_gains = gains, .dt = dt, .out = out});
            return joined(r.new_joints, r.joint_velocities);
        };
    };
    // Same scheme for the Cartesian law: the arguments are copied into the closure, and an empty
    // M_d leaves the choice of inertia to the controller.
    const auto cartesian = [&](Vector6d F, std::optional<Eigen::MatrixXd> M_d, double dt) {
        return [&kin, &q, &zeros, F, M_d, dt](std::ostream* out) {
            const auto r = kin.cartesian_admittance_control(q, {0.0, 0.0, 0.0, 0.0}, F, zeros, zeros, zeros,
                                                            {.M_d = M_d, .dt = dt, .out = out});
            return joined(r.q_cmd, r.q_dot_cmd);
        };
    };
    // Dividing 1e300 by 1e-300 gives 1e600, so this inertia makes a force overflow that is
    // accepted with the default one.
    const Eigen::MatrixXd feather = 1e-300 * Eigen::MatrixXd::Identity(6, 6);
    // Rows come in near pairs that mark the border: 1e5 · 1e308 = 1e313 is past the doubles and
    // must be refused, while 1e5 · 1e300 = 1e305 still fits and must be computed.
    const Case cases[] = {
        {"joint law: 1e5 N over 1e308 s", joint({1e5, 0, 1e5}, big), "joint admittance step is not finite"},
        {"joint law: a gain of 1e306", joint({0, 0, 1e5}, 0.01, AdmittanceGains{{"kz", 1e306}}),
         "joint admittance step is not finite"},
        {"joint law: 1e5 N over 1e300 s", joint({1e5, 0, 1e5}, 1e300), nullptr},
        {"Cartesian law: 1e300 N on 1e-300 kg", cartesian(force(1e300), feather, 0.001),
         "Cartesian admittance step is not finite"},
        {"Cartesian law: 1e5 N over 1e308 s", cartesian(force(1e5), std::nullopt, big),
         "Cartesian admittance step is not finite"},
        {"Cartesian law: 1e300 N", cartesian(force(1e300), std::nullopt, 0.001), nullptr},
        {"compute_v3 of long vectors", [](std::ostream*) { return hand::kesmarhand::compute_v3({1e300, 1e300, 0.0}, {1e300, 0.0, 0.0}); },
         nullptr},
        {"compute_v3 of a v1 longer than the largest double",
         [](std::ostream*) { return hand::kesmarhand::compute_v3({1.7e308, 1.7e308, 0.0}, {1.0, 0.0, 0.0}); },
         "v3 is not finite"},
        {"tr2diff of frames 2e308 apart", [](std::ostream*) { return Eigen::VectorXd(KH_ModifiedKinematics::tr2diff(at(-big), at(big))); },
         "tr2diff is not finite"},
        {"forward frames of links 1e308 long", [&](std::ostream*) { return flat(long_links.mdh_forward(q).T); },
         "the forward frame is not finite"},
        {"Jacobian of links 1e308 long", [&](std::ostream*) { return flat(long_links.mdh_jacobian0(q)); },
         "is not finite"},
        {"forward frames at angles of 1e308 rad", [&](std::ostream*) { return flat(kin.mdh_forward_with_tool({big, -big, big, big}).T); },
         nullptr},
        {"tool Jacobian at angles of 1e308 rad", [&](std::ostream*) { return flat(kin.mdh_jacobian0_with_tool({big, big, big, big})); },
         nullptr},
        {"iterative inverse towards 1e308 mm", [&](std::ostream*) { return Eigen::VectorXd(kin.mdh_inverse(at(big)).q_goal); },
         nullptr},
        {"closed-form inverse at 1e308 mm",
         [](std::ostream*) {
             // The expected refusal text is Chinese for "target point unreachable", so this row
             // tests the reach check and not an overflow message.
             const auto r = hand::kesmarhand::kh_ik_xyz(big, 0, 0);
             return Eigen::Vector3d(r.theta1, r.theta2, r.theta3).eval();
         },
         "目标点不可达"},
        {"tendon lengths at 1e308 rad",
         [](std::ostream*) {
             // θ2 and θ3 cancel here, so only the single angles are huge; the later row with equal
             // signs covers the overflowing sum.
             const auto r = hand::kesmarhand::kh_rope_calc(big, -big, big);
             return Eigen::Vector3d(r.rope_L, r.rope_R, r.rope_M).eval();
         },
         nullptr},
        {"closed-form frames where θ2 + θ3 overflows",
         [](std::ostream*) {
             // big + big is infinity and the cosine of infinity is NaN, so a finite frame 3 shows
             // that the two angles are not simply added first.
             const auto r = hand::kesmarhand::kh_fk(0, big, big);
             return joined(joined(flat(r.T01), flat(r.T02)), joined(flat(r.T03), r.t_end));
         },
         nullptr},
        {"tendon lengths where θ2 + θ3 overflows",
         [](std::ostream*) {
             const auto r = hand::kesmarhand::kh_rope_calc(0, big, big);
             return Eigen::Vector3d(r.rope_L, r.rope_R, r.rope_M).eval();
         },
         nullptr},
        {"pose of a frame 1e308 mm out", [](std::ostream*) { return Eigen::VectorXd(KH_ModifiedKinematics::_transform_to_pose(at(big))); },
         nullptr},
    };
    // Each row must end in exactly one of two ways. Only std::invalid_argument is caught, so an
    // exception of another type fails the test.
    for (const Case& c : cases) {
        std::ostringstream out;
        try {
            const Eigen::VectorXd r = c.run(&out);
            EXPECT_EQ(c.refusal, nullptr) << c.name << ": accepted";
            EXPECT_TRUE(r.allFinite()) << c.name << ": " << r.transpose();
        } catch (const std::invalid_argument& e) {
            // ASSERT, not EXPECT: a null refusal must not reach HasSubstr below. It also ends the
            // test, so later rows do not run.
            ASSERT_NE(c.refusal, nullptr) << c.name << ": refused: " << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.refusal)) << c.name;
            // An empty stream shows that the check comes before the printing, so no half report
            // precedes a refusal.
            EXPECT_EQ(out.str(), "") << c.name;
        }
    }
}

// Where θ2 + θ3 overflows, frame 3 is still a rotation, turned from frame 2 by θ3 about
// their common z axis.
TEST(KhKinematicExtremes, AnglesWhoseSumOverflowsStillTurnFrameThreeByTheta3) {
    // The last pair sums to 2.7e308 from unequal angles, so a result that only works for θ2 = θ3
    // would be noticed.
    for (const auto& [t2, t3] : {std::pair{big, big}, std::pair{-big, -big}, std::pair{1.7e308, 1.0e308}}) {
        const auto r = hand::kesmarhand::kh_fk(0.2, t2, t3);
        const Eigen::Matrix3d R2 = r.T02.topLeftCorner<3, 3>(), R3 = r.T03.topLeftCorner<3, 3>();
        // A NaN anywhere in R3 fails this as well, since comparisons with NaN are false.
        EXPECT_TRUE((R3.transpose() * R3).isApprox(Eigen::Matrix3d::Identity(), 1e-12)) << t2 << " " << t3;
        // R2ᵀ · R3 removes the rotation shared by both frames and leaves a plain turn about z,
        // whose first column is (cos θ3, sin θ3, 0).
        const Eigen::Matrix3d turn = R2.transpose() * R3;
        EXPECT_NEAR(turn(0, 0), std::cos(t3), 1e-12) << t2 << " " << t3;
        EXPECT_NEAR(turn(1, 0), std::sin(t3), 1e-12) << t2 << " " << t3;
    }
}

// The long vectors' direction is that of short ones with the same shape.
TEST(KhKinematicExtremes, ComputeV3KeepsTheDirectionOfLongVectors) {
    // Squaring 1e300 gives 1e600, so a length taken from plain squares would be infinite although
    // the result itself is representable.
    const Eigen::VectorXd v3 = hand::kesmarhand::compute_v3({1e300, 1e300, 0.0}, {1e300, 0.0, 0.0});
    const Eigen::VectorXd unit = hand::kesmarhand::compute_v3({1.0, 1.0, 0.0}, {1.0, 0.0, 0.0});
    EXPECT_NEAR(v3[0] / 1e300, unit[0], 1e-15);
    EXPECT_NEAR(v3[1] / 1e300, unit[1], 1e-15);
    // Pins the value itself: comparing only with the short vectors would miss an error common to
    // both.
    EXPECT_NEAR(v3[1] / 1e300, std::sqrt(2.0), 1e-15);
}

}  // namespace
