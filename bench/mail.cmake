# The Mail place's benchmark needs the app library, its QML module and its own main.
if(TARGET norl_bench_mail AND TARGET norl_app)
  target_link_libraries(norl_bench_mail PRIVATE norl_app norl_appplugin)
  get_target_property(libs norl_bench_mail LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_target_properties(norl_bench_mail PROPERTIES LINK_LIBRARIES "${libs}")
endif()
