# What keeps a clean build short on a small machine, kept in one place.

# Debug information as line tables only in the default build: backtraces and the sanitizers' reports
# keep their files and lines, and the compiler and linker write a fraction of the bytes. A Debug
# build keeps the full information for a debugger.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endforeach()

# LLD links the large test programs several times faster than the default linker.
find_program(NORL_LLD ld.lld)
if(NORL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Through ccache, and with the sloppiness its manual asks for precompiled headers, so a file that
# includes one is still served from the cache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(norl_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${norl_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${norl_launcher})
endif()

# Headers nearly every file parses: the standard library and the JSON library make up most of what
# the compiler reads for each file of ours. Each target compiles them once.
set(NORL_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stop_token> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)
set(NORL_PCH_QT <QObject> <QString> <QVariant> <QDateTime> <QPointer> <QtQml/qqml.h> <QQmlEngine>
                <QQuickItem> <QQuickWindow> <QGuiApplication>)

# norl_precompile(target [QT] [GTEST]): the target's files start from the precompiled headers.
function(norl_precompile target)
  cmake_parse_arguments(arg "QT;GTEST" "" "" ${ARGN})
  set(headers ${NORL_PCH_STD})
  if(arg_GTEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(arg_QT)
    list(APPEND headers ${NORL_PCH_QT})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# norl_unity(target): the target compiles its files in batches, one translation unit a batch, so
# the templates of the JSON library and Qt are instantiated and compiled once a batch rather than
# once a file. Names private to a file must then differ from those of the other files of its
# target. -DNORL_UNITY_BUILD=OFF builds file by file.
option(NORL_UNITY_BUILD "Compile each target's files in batches" ON)
function(norl_unity target)
  if(NORL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()
