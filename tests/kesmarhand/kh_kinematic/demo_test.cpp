// The demonstration program kh-kinematic-demo, run as a user runs it.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

namespace {

using ::testing::HasSubstr;

TEST(KhKinematicDemo, RunsEverySectionAndPasses) {
    const auto [exit_code, out] = hand::test::run_command(std::string(KH_KINEMATIC_DEMO_PATH) + " 2>&1");
    EXPECT_EQ(exit_code, 0) << out;
    for (const char* line : {"success = True\n", "\n=== 笛卡尔导纳控制示例 ===\n", "约束验证 - 轴4是否等于轴3: True\n",
                             "法兰盘雅可比矩阵形状: (6, 4)\n", "✓ mdh_inverse_with_tool2 测试通过\n",
                             "mdh_inverse_with_tool 成功: True, 解: ", "\n✓ 测试通过\n", "v3 = [0.0, -2.23606797749979, 0.0]\n",
                             "\n测试 6: 外力 F_ext = [0.5, 0.0, -0.5]\n", "新关节角度: [0.09999000000000001, 0.199995, 0.299975, 0.3]\n"})
        EXPECT_THAT(out, HasSubstr(line));
    // The controllers' own lines: four per Cartesian step, two per joint step.
    EXPECT_THAT(out, HasSubstr("\nF_ext_radius = "));
    std::size_t count = 0;
    for (std::size_t at = 0; (at = out.find("joint_velocities * dt = ", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 6u);
}

// Every kinematics demonstration program: --help shows its usage and runs nothing;
// an option it does not know, or a stray argument, is refused with status 2.
TEST(KinematicsDemos, AnswerHelpAndRefuseUnknownOptions) {
    const char* programs[] = {KH_KINEMATIC_DEMO_PATH, KH_INTERPOLATION_DEMO_PATH, KH_GLOBAL_KINEMATIC_DEMO_PATH,
                              TAVRO_GLOBAL_KINEMATIC_DEMO_PATH, COUPLEDLINK_DEMO_PATH};
    struct Case {
        const char* args;
        int exit_code;
        const char* says;
    };
    const Case cases[] = {
        {"--help", 0, "Usage: "},
        {"-h", 0, "Usage: "},
        {"--speed 3", 2, "--speed"},
        {"extra", 2, "extra"},
    };
    for (const char* program : programs) {
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        for (const Case& c : cases) {
            const auto [exit_code, out] = hand::test::run_command(std::string(program) + " " + c.args + " 2>&1");
            EXPECT_EQ(exit_code, c.exit_code) << name << " " << c.args << "\n" << out;
            EXPECT_THAT(out, HasSubstr(c.says)) << name << " " << c.args;
            if (c.exit_code == 0) {
                EXPECT_THAT(out, HasSubstr(name)) << "usage names the program";
            }
            // Nothing ran: no result lines, only the usage or the refusal.
            EXPECT_LT(out.size(), 600u) << name << " " << c.args << "\n" << out;
        }
    }
}

}  // namespace
