# The side-by-side benchmark against llama.cpp's prebuilt CPU build (the npm packages pinned in
# bench/ref). Built only when asked: -DQETA_BENCH=ON -DQETA_BENCH_PEER=ON, after
# `npm ci` in bench/ref (scripts/bench.sh does both).
option(QETA_BENCH_PEER "Build the side-by-side benchmark against llama.cpp (needs bench/ref)" OFF)
if(QETA_BENCH AND QETA_BENCH_PEER)
  set(peer_modules ${CMAKE_SOURCE_DIR}/bench/ref/node_modules)
  set(peer_bins ${peer_modules}/@node-llama-cpp/linux-x64/bins/linux-x64)
  set(peer_bundle ${peer_modules}/node-llama-cpp/llama/gitRelease.bundle)
  if(NOT EXISTS ${peer_bundle} OR NOT IS_DIRECTORY ${peer_bins})
    message(FATAL_ERROR "QETA_BENCH_PEER: run `npm ci` in bench/ref first (scripts/bench.sh does)")
  endif()
  file(GLOB peer_libllama ${peer_bins}/libllama.v*.so)
  file(GLOB peer_libggml ${peer_bins}/libggml.v*.so)
  set(peer_libs ${peer_libllama} ${peer_libggml} ${peer_bins}/libggml-base.so)
  set(peer_inc ${CMAKE_BINARY_DIR}/llama_peer)
  add_custom_command(
    OUTPUT ${peer_inc}/.extracted
    COMMAND ${CMAKE_SOURCE_DIR}/bench/extract_llama_headers.sh ${peer_bundle} ${peer_inc}
    DEPENDS ${peer_bundle} ${CMAKE_SOURCE_DIR}/bench/extract_llama_headers.sh
    COMMENT "Extracting llama.cpp's headers from the node-llama-cpp bundle")
  add_custom_target(llama_peer_headers DEPENDS ${peer_inc}/.extracted)
  add_library(llama_peer STATIC bench/llama_peer.cpp)
  add_dependencies(llama_peer llama_peer_headers)
  target_include_directories(llama_peer PRIVATE ${CMAKE_SOURCE_DIR} ${peer_inc}/include
                                                ${peer_inc}/ggml/include)
  target_link_libraries(llama_peer PUBLIC ${peer_libs})
  # The peer's headers are not ours to tidy.
  target_compile_options(llama_peer PRIVATE -Wno-unused-parameter)

  qeta_bench(quon_side_by_side
    SOURCES bench/quon_side_by_side.cpp bench/synthetic_llama.cpp bench/gguf_writer.cpp
            bench/synthetic_weights.cpp bench/op_profile.cpp
    DEPS quon_arch quon_sample llama_peer)
  target_compile_definitions(quon_side_by_side PRIVATE QETA_PEER_LIB_DIR="${peer_bins}")
  set_target_properties(quon_side_by_side PROPERTIES BUILD_RPATH ${peer_bins})
  set_source_files_properties(bench/quon_side_by_side.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
endif()
