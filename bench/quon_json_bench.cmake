qeta_bench(quon_json_bench SOURCES bench/quon_json_bench.cpp
  DEPS quon_foundation nlohmann_json::nlohmann_json)
