hand_fuzz_target(feelgrid_lines_fuzz feelgrid_lines.cpp hand::feelgrid_core)
