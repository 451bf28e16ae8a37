# GFLOP/s of the dense products a training step takes (forward, and the two transposed products
# of its backward), f32 and bfloat16 weights, beside torch's f32 products in a child process.
qeta_bench(tensor_train_gemm SOURCES bench/tensor_train_gemm.cpp DEPS tensor)
