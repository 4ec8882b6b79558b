# kh_interpolation: fingertip path sampling through kh_ik, validation, smoothing.
# Its header uses none of kh_kinematic (nor Eigen): consumers need neither.
hand_library(kh_interpolation SOURCES kh_interpolation.cpp DEPS hand::platform PRIVATE_DEPS hand::kh_kinematic)
install(FILES kh_interpolation.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
# kh_kinematic is found beside the library, wherever the kit is installed.
