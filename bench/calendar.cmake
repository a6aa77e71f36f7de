# The calendar screen's benchmark draws the Calendar place: the app library, its QML module and
# its own main (for the Qt application).
if(TARGET norl_bench_calendar AND TARGET norl_app)
  target_link_libraries(norl_bench_calendar PRIVATE norl_app norl_appplugin)
  get_target_property(libs norl_bench_calendar LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_target_properties(norl_bench_calendar PROPERTIES LINK_LIBRARIES "${libs}")
endif()
