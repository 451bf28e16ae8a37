# Speech to text on a 30 s recording with the generated speech model, beside the torch
# transcription of the same formulas (same thread count, alternating runs).
qeta_bench(quon_stt_bench SOURCES bench/quon_stt_bench.cpp DEPS quon_media_audio nlohmann_json::nlohmann_json)
