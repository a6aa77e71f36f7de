# The Gmail sync benchmark talks to the same local fake Gmail service as the tests.
if(TARGET norl_bench_gmailsync)
  target_sources(norl_bench_gmailsync PRIVATE
    "${PROJECT_SOURCE_DIR}/tests/providers/google/support/FakeGoogleServer.cpp"
    "${PROJECT_SOURCE_DIR}/tests/providers/google/support/FakeGmail.cpp")
  target_include_directories(norl_bench_gmailsync PRIVATE "${PROJECT_SOURCE_DIR}/tests")
endif()
if(TARGET norl_bench_gmailchanges)
  target_sources(norl_bench_gmailchanges PRIVATE
    "${PROJECT_SOURCE_DIR}/tests/providers/google/support/FakeGoogleServer.cpp"
    "${PROJECT_SOURCE_DIR}/tests/providers/google/support/FakeGmail.cpp")
  target_include_directories(norl_bench_gmailchanges PRIVATE "${PROJECT_SOURCE_DIR}/tests")
endif()
