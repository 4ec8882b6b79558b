set(BENCH_DEPS hand::scribeworks)
