# kh_kinematic: Kesmar finger kinematics and admittance control.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
hand_library(kh_kinematic SOURCES kh_kinematic.cpp DEPS Eigen3::Eigen hand::platform)
install(FILES kh_kinematic.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
