# The tokenizer is compiled again for this benchmark with its former merge loop switchable at
# run time, so that before and after run in one process on the same tables.
qeta_bench(tokenizer_encode SOURCES bench/tokenizer_encode.cpp)
if(TARGET tokenizer_encode)
  file(GLOB tokenizer_encode_srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/win-tarvo-server/tokenizer/*.cpp)
  list(FILTER tokenizer_encode_srcs EXCLUDE REGEX "_(test|peer_test|fuzz|bench)\\.cpp$")
  target_sources(tokenizer_encode PRIVATE ${tokenizer_encode_srcs})
  target_compile_definitions(tokenizer_encode PRIVATE QETA_TOKENIZER_FORMER_LOOP)
  target_include_directories(tokenizer_encode PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(tokenizer_encode PRIVATE
    quon_foundation PkgConfig::PCRE2 PkgConfig::UTF8PROC)
endif()
