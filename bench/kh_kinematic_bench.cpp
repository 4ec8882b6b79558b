// Kesmar finger kinematics against Orocos KDL on the same modified-DH chain, one core:
// forward kinematics, the flange Jacobian, and inverse kinematics (our damped least
// squares vs KDL's ChainIkSolverPos_LMA, position only) over the same 10,000 reachable
// targets from a zero start, with the success rate; plus the closed-form kh_ik (on the
// fixture's end points, the curled fingers apart), a 50-point straight-line
// interpolation and the screw-axis model. "allocs" counts heap allocations per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include "hand/kesmarhand/kh_global_kinematic.hpp"
#include "hand/kesmarhand/kh_interpolation.hpp"
#include "hand/kesmarhand/kh_kinematic.hpp"

#include "bench/count_allocations.hpp"

using hand::bench::allocations;

namespace {

using namespace hand::kesmarhand;
// Number of poses in the fixture. The loops over angles or targets wrap their index with it, so an
// iteration count above 10,000 goes round the same poses again.
constexpr int kTargets = 10000;

// Index n in angles and index n in targets describe the same pose, in radians and as the flange
// transform, so the solvers work on matching input.
struct Fixture {
    KH_ModifiedKinematics kin;
    KDL::Chain chain;
    std::vector<Eigen::Vector4d> angles;
    std::vector<Transform> targets;

    Fixture() {
        Transform base;
        // The comma initializer fills row by row: the left 3x3 block is the base rotation, and L1
        // in the third row is the offset along z. The fixed KDL segment below repeats both,
        // because the moving segments do not contain them.
        base << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, kin.L1, 0, 0, 0, 1;
        KDL::Rotation r(base(0, 0), base(0, 1), base(0, 2), base(1, 0), base(1, 1), base(1, 2), base(2, 0), base(2, 1),
                        base(2, 2));
        chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(r, KDL::Vector(0, 0, kin.L1))));
        // A KDL segment turns its joint first and applies its frame after, while modified DH puts
        // a and alpha before the joint. Segment i therefore carries the values of link i + 1: i =
        // 0 takes _a[1] and _alpha[1], and i = 3 has no successor and gets zeros.
        for (int i = 0; i < 4; ++i)
            chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ),
                                          KDL::Frame::DH_Craig1989(i + 1 < 4 ? kin._a[i + 1] : 0.0,
                                                                   i + 1 < 4 ? kin._alpha[i + 1] : 0.0, 0, 0)));
        // The constant seed gives the same poses on every run with the same standard library,
        // which keeps figures comparable.
        std::mt19937 gen(1);
        std::uniform_real_distribution<double> j1(-0.8, 0.8), j2(0.1, 1.2), j3(0.1, 1.2);
        for (int n = 0; n < kTargets; ++n) {
            // Drawn once and used twice, so the fourth joint angle equals the third in every pose.
            const double c = j3(gen);
            angles.emplace_back(j1(gen), j2(gen), c, c);
            // Targets come from the forward model itself, so each has at least one solution.
            targets.push_back(kin.mdh_forward(angles.back()).T);
        }
    }
};

// Built on the first call and shared afterwards. Callers fetch it before they read the allocation
// counter, otherwise building the vectors would count as allocations of the measured call.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Call it after the timing loop, with the counter's value from just before the loop: 3,000 new
// allocations over 1,000 iterations give 3.
void report_allocs(benchmark::State& state, long before) {
    state.counters["allocs"] = benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

void BM_ForwardOurs(benchmark::State& state) {
    const Fixture& f = fixture();
    std::size_t i = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.kin.mdh_forward(f.angles[i]).T);
        i = (i + 1) % kTargets;
    }
    report_allocs(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_ForwardKdl(benchmark::State& state) {
    const Fixture& f = fixture();
    // The solver and its buffers are made once outside the loop; the copy of the four angles into
    // q is inside the measured time.
    KDL::ChainFkSolverPos_recursive fk(f.chain);
    KDL::JntArray q(4);
    KDL::Frame out;
    std::size_t i = 0;
    for (auto _ : state) {
        for (int j = 0; j < 4; ++j) q(j) = f.angles[i][j];
        fk.JntToCart(q, out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % kTargets;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_JacobianOurs(benchmark::State& state) {
    const Fixture& f = fixture();
    std::size_t i = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.kin.mdh_jacobian0(f.angles[i]));
        i = (i + 1) % kTargets;
    }
    report_allocs(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_JacobianKdl(benchmark::State& state) {
    const Fixture& f = fixture();
    KDL::ChainJntToJacSolver jac(f.chain);
    KDL::JntArray q(4);
    KDL::Jacobian out(4);
    std::size_t i = 0;
    for (auto _ : state) {
        for (int j = 0; j < 4; ++j) q(j) = f.angles[i][j];
        jac.JntToJac(q, out);
        benchmark::DoNotOptimize(out.data);
        i = (i + 1) % kTargets;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InverseOurs(benchmark::State& state) {
    const Fixture& f = fixture();
    std::size_t i = 0;
    long solved = 0, calls = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        const IkSolution s = f.kin.mdh_inverse(f.targets[i]);
        // Adds 1 for a success and 0 otherwise. The rate is over all calls, so targets visited
        // again after a wrap count again.
        solved += s.success;
        ++calls;
        benchmark::DoNotOptimize(s.q_goal);
        i = (i + 1) % kTargets;
    }
    report_allocs(state, before);
    state.counters["success"] = double(solved) / double(calls);
    state.SetItemsProcessed(state.iterations());
}

void BM_InverseKdlLma(benchmark::State& state) {
    const Fixture& f = fixture();
    Eigen::Matrix<double, 6, 1> weights;
    // The first three weights are for position, the last three for orientation. Zeros there leave
    // orientation out of the error, so the identity rotation left in each target frame has no
    // effect.
    weights << 1, 1, 1, 0, 0, 0;
    KDL::ChainIkSolverPos_LMA ik(f.chain, weights);
    KDL::JntArray init(4), out(4);
    std::vector<KDL::Frame> targets(kTargets);
    for (std::size_t n = 0; n < targets.size(); ++n)
        for (int r = 0; r < 3; ++r) targets[n].p(r) = f.targets[n](r, 3);
    // The loop times the solver alone, as BM_InverseOurs does; the answers are judged after.
    std::vector<int> codes(kTargets, 1);
    std::vector<std::array<double, 4>> answers(kTargets);
    std::size_t i = 0;
    for (auto _ : state) {
        // init stays at zero, so no solve profits from the answer before it.
        codes[i] = ik.CartToJnt(init, targets[i], out);
        for (int j = 0; j < 4; ++j) answers[i][j] = out(j);
        i = (i + 1) % kTargets;
    }
    // Only slots that the loop has filled are judged: 2,500 iterations judge 2,500 answers, 25,000
    // judge all 10,000, each with its latest result.
    const std::size_t judged = std::min<std::size_t>(static_cast<std::size_t>(state.iterations()), kTargets);
    KDL::ChainFkSolverPos_recursive fk(f.chain);
    long solved = 0;
    for (std::size_t n = 0; n < judged; ++n) {
        for (int j = 0; j < 4; ++j) out(j) = answers[n][j];
        KDL::Frame reached;
        fk.JntToCart(out, reached);
        // A solve counts only if the solver reports no error and forward kinematics of its answer
        // lands within 1e-5 of the target position.
        solved += codes[n] >= 0 && (reached.p - targets[n].p).Norm() < 1e-5;
    }
    state.counters["success"] = judged ? double(solved) / double(judged) : 0.0;
    state.SetItemsProcessed(state.iterations());
}

// End points of the fixture's poses: those beyond joint 2 as seen from the joint-1 axis
// (the straight-ish finger), or the curled ones, nearer the axis than joint 2.
std::vector<Eigen::Vector4d> closed_form_targets(bool curled) {
    std::vector<Eigen::Vector4d> points;
    for (const Eigen::Vector4d& q : fixture().angles) {
        // Signed reach of the end point past joint 2. With q[1] = q[2] = 1.2 it is about 9.96 -
        // 21.02 = -11.06, so curled; with both at 0.1 it is about 55.3, so not. Exactly zero
        // counts as not curled, and every pose falls in one of the two lists.
        const bool is_curled = 27.4847 * std::cos(q[1]) + 28.501 * std::cos(q[1] + q[2]) < 0;
        if (is_curled == curled) points.push_back(kh_fk(q[0], q[1], q[2]).t_end);
    }
    return points;
}

// points must not be empty, since the index wraps modulo its size.
void run_closed_form_ik(benchmark::State& state, const std::vector<Eigen::Vector4d>& points) {
    std::size_t i = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kh_ik(points[i]));
        i = (i + 1) % points.size();
    }
    report_allocs(state, before);
    state.counters["targets"] = double(points.size());
    state.SetItemsProcessed(state.iterations());
}

void BM_ClosedFormIk(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the list is then built once, and before the allocation counter is read.
    static const std::vector<Eigen::Vector4d> points = closed_form_targets(false);
    run_closed_form_ik(state, points);
}

void BM_ClosedFormIkCurled(benchmark::State& state) {
    static const std::vector<Eigen::Vector4d> points = closed_form_targets(true);
    run_closed_form_ik(state, points);
}

void BM_LinearInterpolation50(benchmark::State& state) {
    const long before = allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(kh_linear_interpolation({20, -10, 40}, {30, 10, 50}, 50));
    report_allocs(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_ScrewModelForward(benchmark::State& state) {
    // A new model is constructed in every iteration, so the figure includes construction as well
    // as reading T_end.
    for (auto _ : state) benchmark::DoNotOptimize(IndexFingerKinematics({.thetalist = {20, 30, 40}}).T_end);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// No iteration count is set on these, so the library chooses one for each benchmark; the loops
// must cope with fewer or more iterations than there are poses.
BENCHMARK(BM_ForwardOurs);
BENCHMARK(BM_ForwardKdl);
BENCHMARK(BM_JacobianOurs);
BENCHMARK(BM_JacobianKdl);
BENCHMARK(BM_InverseOurs);
BENCHMARK(BM_InverseKdlLma);
BENCHMARK(BM_ClosedFormIk);
BENCHMARK(BM_ClosedFormIkCurled);
BENCHMARK(BM_LinearInterpolation50);
BENCHMARK(BM_ScrewModelForward);

BENCHMARK_MAIN();
