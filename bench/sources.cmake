# The sources benchmark reads the sources' outside text; only it links the sources library.
if(TARGET norl_bench_sources AND TARGET norl_sources)
  target_link_libraries(norl_bench_sources PRIVATE norl_sources)
endif()
