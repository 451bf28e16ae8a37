# The streamed chat route over HTTP against the same generation in process; the server under test
# is the real program, so the benchmark is built after it and told where it is.
qeta_bench(quon_http_decode
  SOURCES bench/quon_http_decode.cpp bench/synthetic_llama8b.cpp
          win-tarvo-server/allocation_guard_marker.cpp
  DEPS quon_runtime quon_arch quon_chat CURL::libcurl nlohmann_json::nlohmann_json)
if(TARGET quon_http_decode)
  add_dependencies(quon_http_decode win-tarvo-server)
  target_compile_definitions(quon_http_decode PRIVATE
    QETA_SERVER_BIN="$<TARGET_FILE:win-tarvo-server>")
  # The architectures register themselves from static initialisers, kept only when linked whole;
  # the allocation guard loads weights only in a process that exports its marker.
  target_link_options(quon_http_decode PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:quon_arch> -Wl,--no-whole-archive
    -Wl,--dynamic-list=${CMAKE_SOURCE_DIR}/win-tarvo-server/exports.list)
endif()
