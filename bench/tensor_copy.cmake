qeta_bench(tensor_copy SOURCES bench/tensor_copy.cpp DEPS tensor benchmark::benchmark_main)
