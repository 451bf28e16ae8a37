# Qwen 3.8's decode beside llama.cpp's prebuilt CPU build on a Llama of the same weight bytes per
# token, with the share of the read bandwidth. Built with the side-by-side benchmarks
# (scripts/bench.sh quon_qwen38_decode), linked against the llama_peer library of
# quon_side_by_side.cmake.
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(qwen38_peer_bins
      ${CMAKE_SOURCE_DIR}/bench/ref/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
  qeta_bench(quon_qwen38_decode
    SOURCES bench/quon_qwen38_decode.cpp bench/synthetic_qwen35.cpp bench/synthetic_llama.cpp
            bench/synthetic_weights.cpp bench/gguf_writer.cpp
    DEPS quon_qwen38 quon_qwen35 quon_arch quon_sample llama_peer)
  # The family registers its forward from a static initialiser, kept only when linked whole.
  target_link_options(quon_qwen38_decode PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen38> -Wl,--no-whole-archive")
  target_compile_definitions(quon_qwen38_decode PRIVATE QETA_PEER_LIB_DIR="${qwen38_peer_bins}")
  set_target_properties(quon_qwen38_decode PROPERTIES BUILD_RPATH ${qwen38_peer_bins})
  # The bandwidth probe's summing loop should run at the width the kernels do.
  set_source_files_properties(bench/quon_qwen38_decode.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
endif()
