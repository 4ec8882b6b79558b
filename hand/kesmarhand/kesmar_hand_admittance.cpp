// KesmarHand: joint and Cartesian admittance steps and the admittance demonstration.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hand/kesmarhand/kesmar_hand_detail.hpp"
#include "hand/platform/errors.hpp"

namespace hand::kesmarhand {

using namespace detail;

// ------------------------------------------------------------------ admittance

std::array<double, 3> KesmarHand::clamp_command(const std::array<double, 3>& q_new_deg,
                                                const std::array<double, 3>& measured_deg) const {
    // The joint limits are applied first and the step bound last, so the step bound wins. A finger
    // measured beyond a limit by more than MAX_ADMITTANCE_STEP_DEG gets a target still outside
    // that limit, one step nearer to it, instead of a jump back.
    std::array<double, 3> out{};
    for (std::size_t k = 0; k < 3; ++k) {
        const double in_range = std::clamp(q_new_deg[k], JOINT_LIMITS_DEG[k].first, JOINT_LIMITS_DEG[k].second);
        out[k] = std::clamp(in_range, measured_deg[k] - MAX_ADMITTANCE_STEP_DEG,
                            measured_deg[k] + MAX_ADMITTANCE_STEP_DEG);
    }
    return out;
}

namespace {

// One angle reading in both units: degrees for clamping and the command, radians for the
// kinematics. Both come from the same read, so the clamp is centred on the pose the controller
// worked from.
struct MeasuredFinger {
    std::array<double, 3> deg{};
    std::array<double, 4> q{};  // rad, joint 4 = joint 3
};

// Turns a reading into a MeasuredFinger or throws. An empty or non-finite angle is refused instead
// of being replaced by zero, because the command is bounded around the measured pose and a made-up
// pose would move that bound.
MeasuredFinger measured_of(const AngleList& angles, FingerType finger) {
    if (angles.size() != 3)
        throw std::invalid_argument(fmt::format("手指角度必须包含3个值，当前: {}", angles.size()));
    MeasuredFinger m;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!angles[k] || !std::isfinite(*angles[k]))
            throw std::runtime_error(fmt::format("手指 {} 的当前角度未知，无法执行导纳控制", finger_value(finger)));
        m.deg[k] = *angles[k];
    }
    m.q = {m.deg[0] * RAD, m.deg[1] * RAD, m.deg[2] * RAD, m.deg[2] * RAD};
    return m;
}

// Picks the step time in this order: the caller's dt, then the time since this finger's last sent
// step, then 0.01 s when neither exists. The cap at the end applies to all three.
double step_time(std::optional<double> dt, const platform::OrderedMap<int, double>& last_t, int finger_id,
                 double now_t) {
    double used = 0.01;
    if (dt) {
        // A negative step would turn the admittance around: the finger would push into the contact.
        if (!std::isfinite(*dt) || !(*dt > 0.0))
            throw std::invalid_argument(fmt::format("dt 必须是正的有限秒数: {}", platform::py_float(*dt)));
        used = *dt;
    } else if (last_t.contains(finger_id)) {
        // Wall time can stand still or go backwards, so the difference has a floor. Last step at
        // 10.000 and now 10.020 gives 0.02; now 9.500 gives 0.001, which keeps the divisor in the
        // Cartesian step positive.
        const double d = now_t - last_t.at(finger_id);
        used = d > 0.001 ? d : 0.001;
    }
    // A long pause between steps must not become one long integration.
    return std::min(used, MAX_ADMITTANCE_DT);
}

// Both conditions are needed: the finite test refuses NaN and infinity, the comparison refuses
// zero and negative values. An absent gain set passes, since the joint step fills in its own
// defaults later.
void check_gains(const std::optional<AdmittanceGains>& gains, double tactile_gain) {
    if (!std::isfinite(tactile_gain) || !(tactile_gain > 0.0))
        throw std::invalid_argument(fmt::format("tactile_gain 必须是正的有限数: {}", platform::py_float(tactile_gain)));
    if (!gains) return;
    for (const auto& [name, value] : *gains)
        if (!std::isfinite(value) || !(value > 0.0))
            throw std::invalid_argument(fmt::format("导纳增益 {} 必须是正的有限数: {}", name, platform::py_float(value)));
}

// Checks the entries only, not the shape. An absent matrix passes and is handed on to the
// controller as absent.
void check_matrix(const std::optional<Eigen::MatrixXd>& m, const char* name) {
    if (m && !m->allFinite()) throw std::invalid_argument(fmt::format("{} 必须只含有限数", name));
}

// A contact reading reduced to what the steps use. The magnitude is the one the sensor data
// carries, not a norm computed from the sum; the default value means no contact.
struct Tactile {
    std::array<double, 3> sum{};
    double magnitude = 0.0;
};

// A failed read counts as no contact: the step then holds the finger where it is.
Tactile read_contact(Motor& motor, std::string_view name, bool warn) {
    Tactile t;
    try {
        const TactileData d = motor.get_tactile_data_with_baseline(name);
        // Adds the force rows up axis by axis, so k is the axis and the number of rows does not
        // matter.
        for (const auto& row : d.forces)
            for (std::size_t k = 0; k < 3; ++k) t.sum[k] += row[k];
        t.magnitude = d.magnitude;
        // A reading that is not a number cannot drive a controller: treat it as a failed read.
        if (!std::isfinite(t.magnitude) || !std::isfinite(t.sum[0]) || !std::isfinite(t.sum[1]) ||
            !std::isfinite(t.sum[2]))
            throw std::runtime_error(fmt::format("触觉数据非有限值: 模长 {}", t.magnitude));
    } catch (const std::exception& e) {
        if (warn) logger().warning("触觉数据读取失败: {}", e.what());
        // The exception may come after the sums were already filled, so the whole reading is
        // cleared, not just the magnitude.
        t = Tactile{};
    }
    return t;
}

}  // namespace

// One closed-loop step: check everything, read angles and contact, turn the contact magnitude into
// a force, let the kinematics compute new joints, clamp them around the measured pose and send.
// Throws if a check fails or the command is not sent; a failed tactile read does not throw but
// counts as no contact.
JointAdmittanceResult KesmarHand::joint_admittance_control_step(FingerType finger, std::string_view tactile_name,
                                                                std::optional<AdmittanceGains> admittance_gains,
                                                                double tactile_gain, std::optional<double> dt) {
    check_gains(admittance_gains, tactile_gain);
    if (dt) step_time(dt, admittance_last_t_, 0, 0.0);  // refuses a bad step time before anything else
    require_link("导纳控制命令");
    if (!is_hand_enabled()) throw std::runtime_error("手部未使能，无法执行导纳控制");
    check_finger_type(finger);
    // An unknown sensor would read as no contact and still move the finger.
    check_tactile_sensor(tactile_name);
    const int finger_id = _get_finger_index(finger);
    require_usable_for_admittance(finger_id);
    logger().info("关节导纳控制 - 手指: {}, 触觉传感器: {}", platform::enum_repr(finger), tactile_name);
    const MeasuredFinger m = measured_of(get_finger_angles_sync(finger), finger);
    // Taken right after the angle read and stored with those angles once the command is sent, so
    // the next step's time difference matches its angle difference.
    const double now_t = wall_now();
    const double used_dt = step_time(dt, admittance_last_t_, finger_id, now_t);

    const Tactile t = read_contact(*this, tactile_name, true);
    logger().info("触觉数据 - 3D向量: {}, 模长: {}", list_text(t.sum), num(t.magnitude));

    // Per finger, the ends of the magnitude band in which no force is applied. The rows follow the
    // numbering of get_finger_index_old, not that of finger_id, so the two indices must not be
    // swapped.
    static constexpr std::array<std::pair<int, int>, 5> THRESHOLDS{{{7, 10}, {20, 25}, {25, 32}, {25, 30}, {20, 25}}};
    const auto [max1, max2] = THRESHOLDS[static_cast<std::size_t>(get_finger_index_old(finger))];
    const double mag = t.magnitude;
    // Signed distance from the band, scaled by 100 below. With {20, 25}: magnitude 2 gives 0, 5
    // gives 15 and a force of 1500, 22 gives 0, and 30 gives -5 and a force of -500. The positive
    // side is largest just above 3 and shrinks to zero at the band's lower end.
    double band = 0.0;  // also at exactly 3, and for a magnitude that is not a number
    if (mag < 3)
        band = 0.0;
    else if (mag > 3 && mag < max1)
        band = max1 - mag;
    else if (mag >= max1 && mag <= max2)
        band = 0.0;
    else if (mag > max2)
        band = -(mag - max2);

    std::array<double, 6> F_ext{};
    F_ext[2] = band * 100;
    if (!std::isfinite(F_ext[2])) {  // a reading so large its force overflows: hold the finger
        logger().warning("触觉数据超出范围: 模长 {}", num(mag));
        F_ext[2] = 0.0;
    }
    // The defaults replace an absent set as a whole; a set the caller passes is not merged with
    // them here.
    if (!admittance_gains) admittance_gains = AdmittanceGains{{"kx", 0.002}, {"kz", 0.001}, {"damping", 0.05}};
    const KH_ModifiedKinematics& kin = kinematics_;
    const JointCommand out = kin.joint_admittance_control(
        F_ext, m.q, {.admittance_gains = admittance_gains, .dt = used_dt, .out = controller_output_});

    JointAdmittanceResult r;
    std::array<double, 3> q_new_deg{};
    // Only three joints are commanded; the fourth was fed in as a copy of the third and comes back
    // only in joint_velocities and the log.
    for (std::size_t k = 0; k < 3; ++k) {
        q_new_deg[k] = out.new_joints[static_cast<Eigen::Index>(k)] * DEG;
        r.q_dot_cmd_deg_s[k] = out.joint_velocities[static_cast<Eigen::Index>(k)] * DEG;
    }
    // Only the angles are clamped. The velocities in the result stay as the controller computed
    // them, so they can describe a larger move than the one sent.
    r.q_cmd_deg = clamp_command(q_new_deg, m.deg);
    for (std::size_t k = 0; k < 4; ++k) r.joint_velocities[k] = out.joint_velocities[static_cast<Eigen::Index>(k)];
    r.F_ext = F_ext;
    r.dt = used_dt;

    // Throws unless the command went out, so the two records below describe sent steps only. A
    // refused step leaves the earlier angles and time in place.
    send_admittance_command(finger_id, r.q_cmd_deg);
    admittance_last_q_.insert_or_assign(finger_id, m.q);
    admittance_last_t_.insert_or_assign(finger_id, now_t);

    // For the log only: these new angles are the controller's output before clamping and may
    // differ from q_cmd_deg in the result.
    std::array<double, 4> q_deg{}, q_new4{};
    for (std::size_t k = 0; k < 4; ++k) {
        q_deg[k] = m.q[k] * DEG;
        q_new4[k] = out.new_joints[static_cast<Eigen::Index>(k)] * DEG;
    }
    logger().info("关节导纳控制结果:");
    logger().info("  当前关节角度: {}", list_text(q_deg));
    logger().info("  新关节角度: {}", list_text(q_new4));
    logger().info("  关节速度: {}", list_text(r.joint_velocities));
    logger().info("  外力: {}", list_text(F_ext));
    return r;
}

// Same frame as the joint step, but the controller is driven towards x_desired with optional
// matrices. Contact above the finger's limit ends the step early without a command, and the caller
// sees that only as a result with nothing but dt filled in.
CartesianAdmittanceResult KesmarHand::cartesian_admittance_control_step(
    FingerType finger, std::string_view tactile_name, const std::vector<double>& x_desired,
    std::optional<Eigen::MatrixXd> M_d, std::optional<Eigen::MatrixXd> B_d, std::optional<Eigen::MatrixXd> K_d,
    double tactile_gain, std::optional<double> dt) {
    check_gains(std::nullopt, tactile_gain);
    check_matrix(M_d, "M_d");
    check_matrix(B_d, "B_d");
    check_matrix(K_d, "K_d");
    for (double x : x_desired) check_finite(x, "x_desired");
    if (dt) step_time(dt, admittance_last_t_, 0, 0.0);
    require_link("导纳控制命令");
    if (!is_hand_enabled()) throw std::runtime_error("手部未使能，无法执行导纳控制");
    check_finger_type(finger);
    check_tactile_sensor(tactile_name);
    const int finger_id = _get_finger_index(finger);
    require_usable_for_admittance(finger_id);
    logger().info("finger ============= {}", platform::enum_repr(finger));
    logger().info("tactile_name ============= {}", tactile_name);
    const MeasuredFinger m = measured_of(get_finger_angles_sync(finger), finger);
    const double now_t = wall_now();
    const double used_dt = step_time(dt, admittance_last_t_, finger_id, now_t);

    // Difference from the angles of this finger's last sent step, joint or Cartesian. For example,
    // 0.02 rad over 0.01 s gives 2 rad/s; with no earlier step it stays zero.
    std::array<double, 4> q_dot_estimate{};
    if (admittance_last_q_.contains(finger_id)) {
        const auto& last = admittance_last_q_.at(finger_id);
        for (std::size_t k = 0; k < 4; ++k) q_dot_estimate[k] = (m.q[k] - last[k]) / used_dt;
    }

    const Tactile t = read_contact(*this, tactile_name, false);
    logger().info("tactile_3d.sum(axis=0) = {}", list_text(t.sum));
    logger().info("tactile_3d_mod_all = {}", num(t.magnitude));

    static constexpr std::array<int, 5> LIMITS{20, 15, 25, 25, 20};
    const int max_touch_force = LIMITS[static_cast<std::size_t>(get_finger_index_old(finger))];
    double mag = t.magnitude;
    // Readings below 1 are taken as no contact, so sensor noise gives zero force.
    if (mag < 1) mag = 0.0;
    CartesianAdmittanceResult r;
    r.dt = used_dt;
    // The limit itself still passes: with a limit of 15, a magnitude of 15 goes on with a force of
    // 7500, while 15.1 returns here. Nothing is sent or recorded, so the next step without a dt
    // still counts from the last sent one.
    if (mag > max_touch_force || std::isnan(mag)) return r;

    std::array<double, 6> F_ext{};
    F_ext[1] = mag * 500;
    if (x_desired.size() != 6) throw std::invalid_argument("x_desired 必须是长度为6的数组");
    const std::array<double, 6> zeros{};
    logger().info("q_dot_current = {}", list_text(q_dot_estimate));
    const std::array<double, 4> q_dot_current{};

    const KH_ModifiedKinematics& kin = kinematics_;
    const CartesianCommand out = kin.cartesian_admittance_control(
        m.q, q_dot_current, F_ext, x_desired, zeros, zeros,
        {.M_d = std::move(M_d), .B_d = std::move(B_d), .K_d = std::move(K_d), .dt = 0.05, .out = controller_output_});
    std::array<double, 3> q_new_deg{};
    for (std::size_t k = 0; k < 3; ++k) {
        q_new_deg[k] = out.q_cmd[static_cast<Eigen::Index>(k)] * DEG;
        r.q_dot_cmd_deg_s[k] = out.q_dot_cmd[static_cast<Eigen::Index>(k)] * DEG;
    }
    r.q_cmd_deg = clamp_command(q_new_deg, m.deg);
    r.F_ext = F_ext;
    std::array<double, 4> q_deg{};
    for (std::size_t k = 0; k < 4; ++k) q_deg[k] = m.q[k] * DEG;
    logger().info("q_current = {}", list_text(q_deg));
    logger().info("q_cmd_deg = {}", list_text(r.q_cmd_deg));
    logger().info("===============================================");

    send_admittance_command(finger_id, r.q_cmd_deg);
    admittance_last_q_.insert_or_assign(finger_id, m.q);
    admittance_last_t_.insert_or_assign(finger_id, now_t);

    // Forward kinematics of the measured joints, so x_current is the pose before this command
    // takes effect.
    const Vector6d pose = KH_ModifiedKinematics::_transform_to_pose(kin.mdh_forward(m.q).T);
    for (std::size_t k = 0; k < 6; ++k) r.x_current[k] = pose[static_cast<Eigen::Index>(k)];
    return r;
}

// An empty reason from unusable_reason means the finger can be used; any other text goes into the
// exception. Both steps call this before reading the finger.
void KesmarHand::require_usable_for_admittance(int finger_id) const {
    if (const std::string why = unusable_reason(finger_id); !why.empty())
        throw std::runtime_error(
            fmt::format("手指 {} {}，无法执行导纳控制", finger_value(_get_finger_type(finger_id)), why));
}

// Keeps two failures apart for the caller: a refusal because of the finger's state throws
// runtime_error with the reason, while a command that was accepted but not written throws
// WriteError.
void KesmarHand::send_admittance_command(int finger_id, const std::array<double, 3>& q_cmd_deg) {
    const FingerCommandResult r = set_finger_angles(finger_id, {q_cmd_deg[0], q_cmd_deg[1], q_cmd_deg[2]});
    if (r.sent()) return;
    const std::string name = finger_value(_get_finger_type(finger_id));
    if (r.refusal) throw std::runtime_error(fmt::format("手指 {} 未使能、离线或故障，无法执行导纳控制 ({})", name, *r.refusal));
    throw WriteError(fmt::format("手指 {} 导纳控制命令未发送", name));
}

bool KesmarHand::joint_admittance_control_demo(FingerType finger, std::string_view tactile_name, double duration,
                                               double control_freq) {
    // Only a stop asked for after this point ends this run.
    const std::uint64_t epoch = halt_epoch_.load();
    // Bad arguments and a missing link throw to the caller, while a hand that is not enabled, a
    // stop or a failing step is logged and returns false.
    check_positive(duration, "duration");
    check_positive(control_freq, "control_freq");
    require_link("导纳控制演示命令");
    if (!is_hand_enabled()) {
        logger().error("手部未使能，请先调用 enable_hand()");
        return false;
    }
    logger().info("开始关节导纳控制演示 - 手指: {}, 传感器: {}", platform::enum_repr(finger), tactile_name);
    logger().info("持续时间: {}秒, 控制频率: {}Hz", num(duration), num(control_freq));
    const AdmittanceGains gains{{"kx", 0.003}, {"kz", 0.1}, {"damping", 0.1}};
    // Each step integrates this nominal period rather than the measured one: 50 Hz gives 0.02 s.
    // At low frequencies step_time still caps it at MAX_ADMITTANCE_DT.
    const double dt = 1.0 / control_freq;
    const double start_time = wall_now();
    int step_count = 0;

    // Logs the closing line on every way out of the loop, returns and exceptions included. It
    // refers to step_count, so it prints the final number, and it must be declared after that
    // counter.
    struct Closing {
        const int& steps;
        ~Closing() { logger().info("关节导纳控制演示结束，共执行 {} 步", steps); }
    } closing{step_count};

    // Tells whether a stop has come since epoch and logs the cause: a user's stop as information,
    // any other as an error.
    const auto ended = [&] {
        const std::string why = halted_since(epoch);
        if (why.empty()) return false;
        if (halt_cause(epoch) == Halt::USER)
            logger().info("用户中断演示");
        else
            logger().error("关节导纳控制演示已中止: {}", why);
        return true;
    };
    try {
        // The duration is checked between steps only, so the last step and its pause may run past
        // it.
        while (wall_now() - start_time < duration) {
            if (ended()) return false;
            const double step_start = wall_now();
            const JointAdmittanceResult result = joint_admittance_control_step(finger, tactile_name, gains, 1, dt);
            ++step_count;
            if (step_count % 10 == 0) {
                logger().info("步骤 {}:", step_count);
                logger().info("  关节角度命令: {}", list_text(result.q_cmd_deg));
                logger().info("  关节速度: {}", list_text(result.q_dot_cmd_deg_s));
                logger().info("  检测外力: {}", list_text(result.F_ext));
            }
            // The time the step took is taken off the pause to hold the rate: a 20 ms period with
            // a 5 ms step leaves 15 ms.
            const double elapsed = wall_now() - step_start;
            // Paced in short slices so a stop ends the pause at once.
            if (!run_pause(dt - elapsed, epoch, WAIT_SLICE)) {
                // Called for its log line only; the pause was cut short, so the run ends whatever
                // it returns.
                ended();
                return false;
            }
        }
    } catch (const std::exception& e) {
        // A step failing because the hand was stopped meanwhile says why, once.
        if (!ended()) logger().error("演示过程中发生错误: {}", e.what());
        return false;
    }
    // Reached only when the full duration has passed without a stop or a failed step.
    return true;
}

}  // namespace hand::kesmarhand
