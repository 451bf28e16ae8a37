qeta_bench(vesk_keymap_route SOURCES bench/vesk_keymap_route.cpp DEPS vesk_repl_keymap testkit)
if(TARGET vesk_keymap_route)
  # The bindings register themselves from static initialisers.
  set_property(TARGET vesk_keymap_route PROPERTY LINK_LIBRARY_OVERRIDE_vesk_repl_keymap
    WHOLE_ARCHIVE)
endif()
