# kh_global_kinematic: screw-axis index-finger model (Kesmar geometry), its closed-form
# inverse, and its demonstration program.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
hand_library(kh_global_kinematic SOURCES kh_global_kinematic.cpp DEPS Eigen3::Eigen hand::platform)
install(FILES kh_global_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
set_target_properties(kh_global_kinematic PROPERTIES INSTALL_RPATH "$ORIGIN")

add_executable(kh-global-kinematic-demo kh_global_kinematic_demo.cpp)
target_link_libraries(kh-global-kinematic-demo PRIVATE hand::kh_global_kinematic)
set_target_properties(kh-global-kinematic-demo PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS kh-global-kinematic-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
