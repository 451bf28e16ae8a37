qeta_bench(quon_stream_decode SOURCES bench/quon_stream_decode.cpp
  DEPS quon_arch quon_stream quon_model)
