# Qwen 3.8 streamed layer by layer from its checkpoint, beside its resident decode and the bound
# the read bandwidth sets (scripts/bench.sh quon_qwen38_stream_decode).
qeta_bench(quon_qwen38_stream_decode
  SOURCES bench/quon_qwen38_stream_decode.cpp bench/synthetic_qwen35.cpp bench/synthetic_llama.cpp
          bench/synthetic_weights.cpp bench/gguf_writer.cpp
  DEPS quon_qwen38 quon_qwen35 quon_arch quon_stream quon_model)
if(TARGET quon_qwen38_stream_decode)
  # The family registers its forwards from static initialisers, kept only when linked whole.
  target_link_options(quon_qwen38_stream_decode PRIVATE
    "SHELL:-Wl,--whole-archive $<TARGET_FILE:quon_qwen38> -Wl,--no-whole-archive")
endif()
