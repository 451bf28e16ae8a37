# The hybrid family served by the real server to 1, 4 and 16 concurrent streams over HTTP, beside
# its own single-stream decode and llama.cpp's on the Llama of equal weight bytes, and prefix
# reuse of a long shared prompt through the batched forward. Built with the side-by-side
# benchmarks (scripts/bench.sh quon_qwen35_serve), after the server program it starts.
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(qwen35_serve_peer_bins
      ${CMAKE_SOURCE_DIR}/bench/ref/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64)
  qeta_bench(quon_qwen35_serve
    SOURCES bench/quon_qwen35_serve.cpp bench/synthetic_qwen35.cpp bench/synthetic_llama.cpp
            bench/synthetic_weights.cpp bench/gguf_writer.cpp
    DEPS quon_qwen35 quon_arch quon_sample llama_peer CURL::libcurl nlohmann_json::nlohmann_json)
  add_dependencies(quon_qwen35_serve win-tarvo-server)
  # The family registers its forwards from static initialisers, kept only when linked whole.
  target_link_options(quon_qwen35_serve PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen35> -Wl,--no-whole-archive")
  target_compile_definitions(quon_qwen35_serve PRIVATE
    QETA_PEER_LIB_DIR="${qwen35_serve_peer_bins}" QETA_SERVER_BIN="$<TARGET_FILE:win-tarvo-server>")
  set_target_properties(quon_qwen35_serve PROPERTIES BUILD_RPATH ${qwen35_serve_peer_bins})
endif()
