qeta_bench(quon_train_loss SOURCES bench/quon_train_loss.cpp DEPS quon_train)
