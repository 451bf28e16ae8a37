# Drafting with the multi-token-prediction head of a generated Qwen 3.5 checkpoint against plain
# greedy decoding, through the server's own loading and generation code in process
# (scripts/bench.sh quon_qwen35_mtp_decode).
if(QETA_BENCH)
  qeta_bench(quon_qwen35_mtp_decode
    SOURCES bench/quon_qwen35_mtp_decode.cpp bench/synthetic_qwen35.cpp bench/synthetic_llama.cpp
            bench/synthetic_weights.cpp bench/gguf_writer.cpp
    DEPS quon_qwen35_mtp quon_qwen35 quon_runtime quon_arch quon_sample)
  # The family's forward and the head register themselves from static initialisers, kept only
  # when linked whole.
  target_link_options(quon_qwen35_mtp_decode PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen35_mtp> $<TARGET_FILE:quon_qwen35> $<TARGET_FILE:quon_arch> -Wl,--no-whole-archive")
  target_sources(quon_qwen35_mtp_decode PRIVATE win-tarvo-server/allocation_guard_marker.cpp)
  target_link_options(quon_qwen35_mtp_decode PRIVATE
    -Wl,--dynamic-list=${CMAKE_SOURCE_DIR}/win-tarvo-server/exports.list)
endif()
