# The window's benchmarks need the visualiser; without it there is no feelgrid_bench.
if(HAND_BUILD_GUI)
  set(BENCH_DEPS hand::feelgrid)
  set(BENCH_LABEL gui)
else()
  set(BENCH_SKIP TRUE)
endif()
