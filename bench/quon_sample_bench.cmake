qeta_bench(quon_sample_bench SOURCES bench/quon_sample_bench.cpp
  DEPS quon_sample benchmark::benchmark_main)
