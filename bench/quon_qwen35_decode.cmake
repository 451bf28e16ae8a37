# The hybrid family's decode and prefill beside llama.cpp's prebuilt CPU build on a Llama of the
# same weight bytes per token. Built with the side-by-side benchmark (-DQETA_BENCH=ON
# -DQETA_BENCH_PEER=ON; scripts/bench.sh quon_qwen35_decode does both), and linked against its
# llama_peer library, defined in quon_side_by_side.cmake.
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(qwen35_peer_bins
      ${CMAKE_SOURCE_DIR}/bench/ref/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
  qeta_bench(quon_qwen35_decode
    SOURCES bench/quon_qwen35_decode.cpp bench/synthetic_qwen35.cpp bench/synthetic_llama.cpp
            bench/synthetic_weights.cpp bench/gguf_writer.cpp bench/op_profile.cpp
    DEPS quon_qwen35 quon_arch quon_sample llama_peer)
  # The family registers its forward from a static initialiser, kept only when linked whole.
  target_link_options(quon_qwen35_decode PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen35> -Wl,--no-whole-archive")
  target_compile_definitions(quon_qwen35_decode PRIVATE QETA_PEER_LIB_DIR="${qwen35_peer_bins}")
  set_target_properties(quon_qwen35_decode PROPERTIES BUILD_RPATH ${qwen35_peer_bins})
  # The bandwidth probe's summing loop should run at the width the kernels do.
  set_source_files_properties(bench/quon_qwen35_decode.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
endif()
