qeta_bench(quon_api_bench SOURCES bench/quon_api_bench.cpp DEPS quon_api benchmark::benchmark_main)
