# The application's benchmarks need the app library and a Qt application in place of Google
# Benchmark's main; those that draw QML also need the module's plugin. Mail, shell and first visit keep a
# main of their own (they set up the browser engine first).
set(norl_qt_benches app today commandbar settings calendar mail shell firstvisit)
set(norl_qml_benches settings calendar mail shell firstvisit)
set(norl_shared_main_benches app today commandbar settings calendar)
foreach(n ${norl_qt_benches})
  if(TARGET norl_bench_${n} AND TARGET norl_app)
    target_link_libraries(norl_bench_${n} PRIVATE norl_app)
    if(n IN_LIST norl_qml_benches)
      target_link_libraries(norl_bench_${n} PRIVATE norl_appplugin)
    endif()
    if(n IN_LIST norl_shared_main_benches)
      target_sources(norl_bench_${n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/QtBenchMain.cpp)
    endif()
    get_target_property(libs norl_bench_${n} LINK_LIBRARIES)
    list(REMOVE_ITEM libs benchmark::benchmark_main)
    set_target_properties(norl_bench_${n} PROPERTIES LINK_LIBRARIES "${libs}")
  endif()
endforeach()
# The application-state benchmark declares a small QObject of its own.
if(TARGET norl_bench_app)
  set_target_properties(norl_bench_app PROPERTIES AUTOMOC ON)
endif()
