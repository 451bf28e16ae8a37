qeta_bench(tensor_ops SOURCES bench/tensor_ops.cpp DEPS tensor benchmark::benchmark_main)
if(TARGET tensor_ops)
  target_compile_options(tensor_ops PRIVATE ${QETA_KERNEL_FLAGS})
endif()
