# kh_global_kinematic: screw-axis index-finger model (Kesmar geometry), its closed-form
# inverse, and its demonstration program.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
hand_library(kh_global_kinematic SOURCES kh_global_kinematic.cpp DEPS Eigen3::Eigen hand::platform)
install(FILES kh_global_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)

add_executable(kh-global-kinematic-demo kh_global_kinematic_demo.cpp)
find_package(CLI11 CONFIG REQUIRED)
target_link_libraries(kh-global-kinematic-demo PRIVATE hand::kh_global_kinematic CLI11::CLI11)
install(TARGETS kh-global-kinematic-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
