qeta_bench(tensor_grad SOURCES bench/tensor_grad.cpp DEPS tensor)
