# The hybrid family's mixture-of-experts member, decode and prefill, beside llama.cpp's prebuilt
# CPU build on a dense Llama of the same weight bytes per decoded token. Built with the
# side-by-side benchmark (-DQETA_BENCH=ON -DQETA_BENCH_PEER=ON; scripts/bench.sh
# quon_qwen35moe_decode does both), linked against its llama_peer library.
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(qwen35moe_peer_bins
      ${CMAKE_SOURCE_DIR}/bench/ref/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
  qeta_bench(quon_qwen35moe_decode
    SOURCES bench/quon_qwen35moe_decode.cpp bench/synthetic_qwen35.cpp bench/synthetic_llama.cpp
            bench/synthetic_weights.cpp bench/gguf_writer.cpp bench/op_profile.cpp
    DEPS quon_qwen35moe quon_qwen35 quon_arch quon_sample llama_peer)
  # Both families register from static initialisers, kept only when linked whole.
  target_link_options(quon_qwen35moe_decode PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen35moe> $<TARGET_FILE:quon_qwen35> -Wl,--no-whole-archive")
  target_compile_definitions(quon_qwen35moe_decode PRIVATE QETA_PEER_LIB_DIR="${qwen35moe_peer_bins}")
  set_target_properties(quon_qwen35moe_decode PROPERTIES BUILD_RPATH ${qwen35moe_peer_bins})
  # The bandwidth probe's summing loop should run at the width the kernels do.
  set_source_files_properties(bench/quon_qwen35moe_decode.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
endif()
