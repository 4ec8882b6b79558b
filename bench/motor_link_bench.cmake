set(BENCH_DEPS hand::motor)
