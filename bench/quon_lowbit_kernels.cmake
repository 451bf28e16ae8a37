# The server's low-bit and gated-delta CPU kernels, built from their sources over the framework
# alone so that the benchmark needs no other server module.
qeta_bench(quon_lowbit_kernels
  SOURCES bench/quon_lowbit_kernels.cpp win-tarvo-server/backend/lowbit_kernels.cpp
          win-tarvo-server/backend/gated_delta.cpp win-tarvo-server/backend/qwen35_gated_delta.cpp
          win-tarvo-server/accounting/eval_accounting.cpp
  DEPS tensor)
if(TARGET quon_lowbit_kernels)
  target_include_directories(quon_lowbit_kernels PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(quon_lowbit_kernels PRIVATE -mavx2 -mfma)
endif()
