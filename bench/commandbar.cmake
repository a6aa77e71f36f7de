# The command-bar benchmark needs the app library (and its own main, for the Qt application).
if(TARGET norl_bench_commandbar AND TARGET norl_app)
  target_link_libraries(norl_bench_commandbar PRIVATE norl_app)
  get_target_property(libs norl_bench_commandbar LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_target_properties(norl_bench_commandbar PROPERTIES LINK_LIBRARIES "${libs}")
endif()
