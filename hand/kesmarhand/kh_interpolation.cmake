# kh_interpolation: fingertip path sampling through kh_ik, validation, smoothing.
hand_library(kh_interpolation SOURCES kh_interpolation.cpp DEPS hand::kh_kinematic hand::platform)
install(FILES kh_interpolation.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
# kh_kinematic is found beside the library, wherever the kit is installed.
