set(BENCH_DEPS hand::platform)
