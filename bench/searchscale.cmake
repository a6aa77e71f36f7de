# The search scale benchmark reads the sizes of the index's tables from SQLite itself.
if(TARGET norl_bench_searchscale)
  target_link_libraries(norl_bench_searchscale PRIVATE SQLite::SQLite3)
endif()
