# Streamed mixture-of-experts decode at two cache capacities, warm and cold, beside the resident
# decode, llama.cpp on the same weights and a run with the most used experts pinned. Built with
# the side-by-side benchmark (-DQETA_BENCH=ON -DQETA_BENCH_PEER=ON; scripts/bench.sh
# quon_moe_decode does both), linked against its llama_peer library.
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(moe_decode_peer_bins
      ${CMAKE_SOURCE_DIR}/bench/ref/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
  qeta_bench(quon_moe_decode
    SOURCES bench/quon_moe_decode.cpp bench/gguf_writer.cpp
    DEPS quon_arch quon_stream_moe quon_model llama_peer)
  target_compile_definitions(quon_moe_decode PRIVATE QETA_PEER_LIB_DIR="${moe_decode_peer_bins}")
  set_target_properties(quon_moe_decode PROPERTIES BUILD_RPATH ${moe_decode_peer_bins})
endif()
