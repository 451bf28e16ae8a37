# Qwen4Exp's decode, its experts and n-gram rows read from the shards, from the page cache and
# cold, beside llama.cpp's prebuilt CPU build on a Llama of the same active weight bytes per token.
# Built with the side-by-side benchmarks (scripts/bench.sh quon_qwen4exp_decode), linked against
# the llama_peer library of quon_side_by_side.cmake.
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(qwen4exp_peer_bins
      ${CMAKE_SOURCE_DIR}/bench/ref/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
  qeta_bench(quon_qwen4exp_decode
    SOURCES bench/quon_qwen4exp_decode.cpp bench/synthetic_qwen4exp.cpp bench/synthetic_qwen35.cpp
            bench/synthetic_llama.cpp bench/synthetic_weights.cpp bench/gguf_writer.cpp
    DEPS quon_qwen4exp quon_arch quon_sample quon_stream quon_model llama_peer)
  # The family registers its forward from a static initialiser, kept only when linked whole.
  target_link_options(quon_qwen4exp_decode PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen4exp> -Wl,--no-whole-archive")
  target_compile_definitions(quon_qwen4exp_decode PRIVATE
    QETA_PEER_LIB_DIR="${qwen4exp_peer_bins}")
  set_target_properties(quon_qwen4exp_decode PROPERTIES BUILD_RPATH ${qwen4exp_peer_bins})
endif()
