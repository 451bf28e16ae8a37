qeta_bench(tensor_ops SOURCES bench/tensor_ops.cpp DEPS tensor benchmark::benchmark_main)
