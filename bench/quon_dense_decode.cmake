qeta_bench(quon_dense_decode SOURCES bench/quon_dense_decode.cpp bench/synthetic_llama8b.cpp
  DEPS quon_arch)
# The bandwidth probe's summing loop should run at the width the kernels do.
set_source_files_properties(bench/quon_dense_decode.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
