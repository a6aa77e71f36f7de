# The application-state benchmark needs the app library (and its own main, for the Qt application).
if(TARGET norl_bench_app AND TARGET norl_app)
  target_link_libraries(norl_bench_app PRIVATE norl_app)
  get_target_property(libs norl_bench_app LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_target_properties(norl_bench_app PROPERTIES LINK_LIBRARIES "${libs}")
endif()
