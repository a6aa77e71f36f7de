# The Today and command-bar benchmark needs the app library and its own main (a Qt application).
if(TARGET norl_bench_today AND TARGET norl_app)
  target_link_libraries(norl_bench_today PRIVATE norl_app)
  get_target_property(libs norl_bench_today LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_target_properties(norl_bench_today PROPERTIES LINK_LIBRARIES "${libs}")
endif()
