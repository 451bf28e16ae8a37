qeta_bench(tensor_graph SOURCES bench/tensor_graph.cpp DEPS tensor benchmark::benchmark_main)
