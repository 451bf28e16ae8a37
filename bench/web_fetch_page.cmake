qeta_bench(web_fetch_page SOURCES bench/web_fetch_page.cpp DEPS vesk_tool_web_fetch PkgConfig::HTTPLIB)
