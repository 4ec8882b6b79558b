set(BENCH_DEPS hand::feelgrid_core)
