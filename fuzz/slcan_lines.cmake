hand_fuzz_target(slcan_lines_fuzz slcan_lines.cpp hand::slcan)
