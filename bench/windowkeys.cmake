# The window's keys benchmark drives the real program on an X server of its own: keys through the
# test extension, the window's changes through damage.
if(TARGET norl_bench_windowkeys)
  target_include_directories(norl_bench_windowkeys PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(norl_bench_windowkeys PRIVATE xcb xcb-xtest xcb-damage)
  if(TARGET norl)
    add_dependencies(norl_bench_windowkeys norl)
  endif()
endif()
