# The shell benchmark draws QML: the app library, its QML module's plugin and its own main.
if(TARGET norl_bench_shell AND TARGET norl_app)
  target_link_libraries(norl_bench_shell PRIVATE norl_app norl_appplugin)
  get_target_property(libs norl_bench_shell LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_target_properties(norl_bench_shell PROPERTIES LINK_LIBRARIES "${libs}")
endif()
