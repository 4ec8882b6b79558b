set(BENCH_DEPS hand::feelgrid)
