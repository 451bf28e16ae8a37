qeta_bench(vesk_serve_chat SOURCES bench/vesk_serve_chat.cpp
  DEPS testkit vesk_provider_resolver vesk_rt vesk_util PkgConfig::HTTPLIB)
