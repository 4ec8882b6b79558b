set(BENCH_DEPS hand::motor hand::sim)
