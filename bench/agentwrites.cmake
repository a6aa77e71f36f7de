# The agents-writing benchmark syncs its account from the same local fake Gmail service as the tests.
if(TARGET norl_bench_agentwrites)
  target_sources(norl_bench_agentwrites PRIVATE
    "${PROJECT_SOURCE_DIR}/tests/providers/google/support/FakeGoogleServer.cpp"
    "${PROJECT_SOURCE_DIR}/tests/providers/google/support/FakeGmail.cpp")
  target_include_directories(norl_bench_agentwrites PRIVATE "${PROJECT_SOURCE_DIR}/tests")
endif()
