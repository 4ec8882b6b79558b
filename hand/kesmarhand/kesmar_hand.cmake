# kesmar_hand: the Kesmar hand controller on our Kesmar motor module.
hand_library(kesmar_hand SOURCES kesmar_hand.cpp kesmar_hand_lifecycle.cpp kesmar_hand_motion.cpp kesmar_hand_admittance.cpp
  DEPS hand::kesmar_motor hand::kh_kinematic hand::fingerwatch hand::phasewheel hand::faultbook
       hand::drivetable hand::digitplan hand::scribeworks hand::platform)
install(FILES kesmar_hand.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
