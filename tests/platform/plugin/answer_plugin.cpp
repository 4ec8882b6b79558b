// A tiny loadable library for the dynamic-loading tests.
extern "C" int answer() { return 42; }
extern "C" int add(int a, int b) { return a + b; }
