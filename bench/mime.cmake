# The MIME benchmark runs GMime over the same corpus in the same process, for a side-by-side ratio.
# GMime is used here only; nothing else links it.
if(TARGET norl_bench_mime)
  pkg_check_modules(GMIME IMPORTED_TARGET gmime-3.0)
  if(GMIME_FOUND)
    target_link_libraries(norl_bench_mime PRIVATE PkgConfig::GMIME)
    target_compile_definitions(norl_bench_mime PRIVATE NORL_BENCH_GMIME=1)
  endif()
endif()
