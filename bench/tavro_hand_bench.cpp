// TavroHand figures against the simulated bus over a pseudo-terminal, with the hand's
// defaults (send interval 3 ms, 230400 Bd):
//  - get_all_joints_pos_vel of a 15-motor hand, in each of its three reading modes:
//    wall time over its floor (every frame sent costs the send interval plus its wire
//    time, every one of the 15 replies its wire time), the measure used for the motor
//    link's own all-motor reads; the pseudo-terminal does not pace bytes at the baud
//    rate, so ratio_pty also compares with what it does impose, the send interval after
//    every frame;
//  - an interpolated move of one finger (50 steps, 3 joints, delay 0.01 s): the moves
//    counted at the simulator (all 150 must arrive) and their mean spacing on the bus
//    over the send interval (1.0 is the link's pace; a pseudo-terminal adds no wire time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "hand/tavrohand/tavro_hand.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace {

using hand::tavrohand::FingerType;
using hand::tavrohand::JointType;
using hand::tavrohand::JointValues;
using hand::tavrohand::TavroHand;
using hand::tavrohand::TelemetryOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSendInterval = 0.003;
// 20 bytes of 10 bits (start, 8 data, stop) at the hand's 230400 Bd.
constexpr double kFrameTime = 20.0 * 10.0 / 230400.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Arg: 0 one synchronous read per motor (the default), 1 all reads queued, 2 broadcast.
void BM_AllJointsPosVel(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    hand::sim::TavroSim sim;
    TavroHand hand({.port = sim.port()});
    if (!hand.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    TelemetryOptions options;
    options.sync = mode == 0;
    options.use_broadcast = mode == 2;
    const double frames_sent = mode == 2 ? 1.0 : 15.0;
    const double floor = frames_sent * (kSendInterval + kFrameTime) + 15.0 * kFrameTime;
    const double pty_floor = frames_sent * kSendInterval;
    double ratio_sum = 0.0;
    double took_sum = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto joints = hand.get_all_joints_pos_vel(options);
        const double took = seconds(Clock::now() - t0);
        if (std::count_if(joints.begin(), joints.end(), [](const auto& kv) { return kv.second.pos_rad.has_value(); }) !=
            15) {
            state.SkipWithError("a joint had no reading");
            break;
        }
        ratio_sum += took / floor;
        took_sum += took;
        state.SetIterationTime(took);
        std::this_thread::sleep_for(5ms);
    }
    state.counters["ratio_of_floor"] = ratio_sum / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["ratio_pty"] = took_sum / static_cast<double>(state.iterations()) / pty_floor;
    hand.disconnect();
}
BENCHMARK(BM_AllJointsPosVel)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InterpolatedFingerMove(benchmark::State& state) {
    constexpr std::size_t kMoves = 50 * 3;
    hand::sim::TavroSim sim;
    TavroHand hand({.port = sim.port()});
    if (!hand.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    double gap_sum = 0.0;
    std::size_t lost = 0;
    double target = 0.6;
    for (auto _ : state) {
        const JointValues goal{{{FingerType::INDEX, JointType::JOINT_1}, target / 3},
                               {{FingerType::INDEX, JointType::JOINT_2}, target},
                               {{FingerType::INDEX, JointType::JOINT_3}, target}};
        sim.clear_frames();
        hand.interpolate_to_position(goal, 50, 0.01);
        // 3 start reads, then the moves.
        sim.wait_for_frames(kMoves + 3, 5s);
        std::vector<hand::sim::SimFrame> moves;
        for (const auto& f : sim.frames())
            if (f.kind == hand::sim::SimFrame::Kind::Standard && f.can_id >= 4 && f.can_id <= 6) moves.push_back(f);
        lost += kMoves - std::min(kMoves, moves.size());
        if (moves.size() < 2) {
            state.SkipWithError("no moves");
            break;
        }
        const double span = seconds(moves.back().time - moves.front().time);
        gap_sum += span / static_cast<double>(moves.size() - 1);
        state.SetIterationTime(span);
        target = target > 0.3 ? 0.0 : 0.6;  // back and forth
    }
    state.counters["moves_lost"] = static_cast<double>(lost);
    const double mean_gap = gap_sum / static_cast<double>(state.iterations());
    state.counters["mean_gap_ms"] = mean_gap * 1e3;
    state.counters["gap_over_send_interval"] = mean_gap / kSendInterval;
    hand.disconnect();
}
BENCHMARK(BM_InterpolatedFingerMove)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
