# kh_kinematic: Kesmar finger kinematics and admittance control, and its demonstration.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
hand_library(kh_kinematic SOURCES kh_kinematic.cpp DEPS Eigen3::Eigen hand::platform)
install(FILES kh_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)

add_executable(kh-kinematic-demo kh_kinematic_demo.cpp)
find_package(CLI11 CONFIG REQUIRED)
target_link_libraries(kh-kinematic-demo PRIVATE hand::kh_kinematic CLI11::CLI11)
install(TARGETS kh-kinematic-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
