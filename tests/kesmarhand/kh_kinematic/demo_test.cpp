// The demonstration program kh-kinematic-demo, run as a user runs it.
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(KhKinematicDemo, RunsEverySectionAndPasses) {
    std::FILE* p = ::popen(KH_KINEMATIC_DEMO_PATH " 2>&1", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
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

}  // namespace
