qeta_bench(tokenizer_encode SOURCES bench/tokenizer_encode.cpp DEPS quon_tokenizer)
