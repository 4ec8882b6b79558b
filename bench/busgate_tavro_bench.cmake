set(BENCH_DEPS hand::busgate hand::motor)
