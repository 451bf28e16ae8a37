# The vision tower and the image path beside torch and PIL (bench/vision_peer.py), alternating.
qeta_bench(quon_vision_tower SOURCES bench/quon_vision_tower.cpp DEPS quon_media)
