# kh_global_kinematic: screw-axis index-finger model (Kesmar geometry) and its closed-form
# inverse.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
hand_library(kh_global_kinematic SOURCES kh_global_kinematic.cpp DEPS Eigen3::Eigen hand::platform)
install(FILES kh_global_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
