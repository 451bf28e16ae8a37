# The local-server client and its configuration refer to each other; named last, they close the
# link of the server's archives.
qeta_bench(serve_events SOURCES bench/serve_events.cpp DEPS vesk_serve vesk_mlx_server vesk_mlx)
