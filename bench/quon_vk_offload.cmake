qeta_bench(quon_vk_offload
  SOURCES bench/quon_vk_offload.cpp bench/synthetic_llama.cpp bench/synthetic_weights.cpp
          bench/gguf_writer.cpp
  DEPS quon_arch quon_backend)
