# How the program's modules and the tests are declared. Included after the
# project-wide compile options, since the precompiled headers made here must be
# compiled with exactly the flags of the code that uses them.

# Platform-specific sources live in a subfolder of their module named after the
# platform; a module builds the one for the platform at hand.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VELMORA_PLATFORM linux)
elseif(WIN32)
  set(VELMORA_PLATFORM windows)
else()
  message(FATAL_ERROR "no platform folder for ${CMAKE_SYSTEM_NAME}")
endif()

# Definitions that change what the Asio headers declare: every module states
# them, and the precompiled headers are built with them.
set(VELMORA_ASIO_DEFINITIONS BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# ---------------------------------------------------------------------------
# Precompiled headers, each flavour built once in a small object library and
# reused by every target of that flavour (REUSE_FROM needs identical
# code-generation flags, and GCC refuses a PCH made with other ones, e.g.
# -fPIC against -fPIE, so only libraries and object libraries reuse them).
# ccache caches the PCH and its users (sloppiness pch_defines,time_macros;
# CMake passes the header with -include).
# - velmora_pch_test (VELMORA_PCH, on): GoogleTest and GoogleMock for every
#   test source; about 3 s of CPU saved per test file under ASan.
# - velmora_pch (VELMORA_PCH_MODULES, off): Asio, Beast, nlohmann/json,
#   spdlog and fmt for the modules. Measured with GCC 12, ASan + UBSan, -O0:
#   code generation dominates, and loading a 200-380 MB PCH into every file
#   cost more than it saved (util/text.cpp 1.3 s -> 14 s, util/log.cpp
#   19 s -> 21 s, state/core.cpp 39 s -> 36 s), so it stays off.
# Other flags, measured on net/websocket.cpp (162 s of CPU with -O0 -g, ASan +
# UBSan; 55 s without the sanitizers): -g1 or -g0 save under 10% (so -g stays),
# -Og costs 12% more, -O1 120% more.
option(VELMORA_PCH "Precompile the test framework headers for the test sources" ON)
option(VELMORA_PCH_MODULES "Precompile Asio/Beast/json/spdlog/fmt for the modules" OFF)
option(VELMORA_UNITY_TESTS "Compile each test folder as one unit (unity build)" ON)

set(VELMORA_PCH_STD_HEADERS <filesystem> <functional> <memory> <optional> <string> <vector>)
set(VELMORA_PCH_HEADERS ${VELMORA_PCH_STD_HEADERS}
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>)
set(VELMORA_PCH_TEST_HEADERS ${VELMORA_PCH_STD_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# A PCH's object library; its usage requirements (include folders, definitions
# such as spdlog's) must match its users'.
function(velmora_pch_target name)
  set(source ${PROJECT_BINARY_DIR}/generated/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Holds the precompiled header of ${name}; compiles to nothing.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_compile_definitions(${name} PRIVATE ${VELMORA_ASIO_DEFINITIONS})
  # GLib's and GTK's flags bring -pthread (_REENTRANT), which a PCH must match.
  target_compile_options(${name} PRIVATE -pthread)
  target_link_libraries(${name} PRIVATE Boost::headers Threads::Threads nlohmann_json::nlohmann_json
    spdlog::spdlog ${ARGN})
endfunction()

if(VELMORA_PCH_MODULES)
  velmora_pch_target(velmora_pch)
  target_precompile_headers(velmora_pch PRIVATE ${VELMORA_PCH_HEADERS})
endif()
if(VELMORA_PCH AND VELMORA_TESTS)
  velmora_pch_target(velmora_pch_test GTest::gtest GTest::gmock)
  target_precompile_headers(velmora_pch_test PRIVATE ${VELMORA_PCH_TEST_HEADERS})
endif()

# velmora_reuse_pch(target flavour): `target` compiles with the shared PCH
# `flavour` (velmora_pch or velmora_pch_test) when that one is made.
function(velmora_reuse_pch target flavour)
  if(TARGET ${flavour})
    target_precompile_headers(${target} REUSE_FROM ${flavour})
  endif()
endfunction()

# ---------------------------------------------------------------------------
# velmora_module(NAME [DEPS module...] [LIBS imported-target...] [SOURCES file...] [INTERNALS])
# One static library `velmora_<name>` per folder of src/, built from the
# folder's *.cpp files and those of its platform folder (`linux/` here), unless
# SOURCES lists them. INTERNALS: the module has internal headers; its own
# sources compile with VELMORA_INSIDE_<NAME>, without which those headers stop
# with an #error (its tests ask for it with velmora_test(... INTERNALS name)).
function(velmora_module name)
  cmake_parse_arguments(ARG "INTERNALS" "" "DEPS;LIBS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${VELMORA_PLATFORM}/*.cpp)
  endif()
  set(target velmora_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
    if(ARG_INTERNALS)
      string(TOUPPER "VELMORA_INSIDE_${name}" inside)
      target_compile_definitions(${target} PRIVATE ${inside})
    endif()
    if(TARGET velmora_pch)
      target_compile_options(${target} PRIVATE -pthread)
    endif()
    velmora_reuse_pch(${target} velmora_pch)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_definitions(${target} ${scope} ${VELMORA_ASIO_DEFINITIONS})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${target} ${scope} velmora_${dep})
  endforeach()
  target_link_libraries(${target} ${scope} Boost::headers Threads::Threads ${ARG_LIBS})
endfunction()

# ---------------------------------------------------------------------------
# velmora_suite_tests(binary labels): one ctest test "Suite.*" per GoogleTest
# suite of `binary`, listed after each link (cmake/AddSuiteTests.cmake). A
# sanitized test process takes most of a second to start and end; a process per
# suite instead of per test saves that several hundred times per run.
function(velmora_suite_tests binary labels)
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${binary}_suites.cmake)
  string(REPLACE ";" "," joined "${labels}")
  add_custom_command(TARGET ${binary} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${binary}> -D OUT=${listed} -D LABELS=${joined} -D TIMEOUT=600
            -P ${PROJECT_SOURCE_DIR}/cmake/AddSuiteTests.cmake
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${binary}_include.cmake)
  file(WRITE ${include}
    "if(EXISTS [==[${listed}]==])\n  include([==[${listed}]==])\n"
    "else()\n  add_test([==[${binary}_NOT_BUILT]==] [==[${binary}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# velmora_test(NAME [SOURCES file...] DEPS module... [LIBS ...] [INTERNALS module...] [OWN_BINARY])
# GoogleTest sources of one test folder, as the object library NAME (so that
# target_compile_definitions(NAME ...) and friends apply to them alone). Without
# SOURCES, the folder's *.cpp files. They are linked into the folder's layer
# binary (`velmora_unit_tests` for tests/unit/*, `velmora_integration_tests` for
# tests/integration/*; see tests/CMakeLists.txt), whose suites ctest runs one
# process each and labels with the layer; one link per layer instead of one per
# folder. OWN_BINARY: an executable NAME_bin of its own instead (for sources
# that replace process-wide things such as operator new). INTERNALS: the
# modules whose internal headers these tests may include.
function(velmora_test name)
  cmake_parse_arguments(ARG "OWN_BINARY" "" "SOURCES;DEPS;LIBS;LABELS;INTERNALS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name} PUBLIC velmora_${dep})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  foreach(module IN LISTS ARG_INTERNALS)
    string(TOUPPER "VELMORA_INSIDE_${module}" inside)
    target_compile_definitions(${name} PRIVATE ${inside})
  endforeach()
  target_compile_options(${name} PRIVATE -pthread)
  velmora_reuse_pch(${name} velmora_pch_test)
  if(VELMORA_UNITY_TESTS)
    # One folder's sources in one unit: the Asio/Beast/GoogleTest templates
    # they share are instantiated and compiled once (GPU tests: 176 -> 84 s of
    # CPU). Names in their anonymous namespaces must then differ. GCC takes the
    # included sources for headers and warns about their anonymous types.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()

  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${folder}")
  if(ARG_OWN_BINARY)
    add_executable(${name}_bin)
    target_link_libraries(${name}_bin PRIVATE ${name} GTest::gtest_main)
    velmora_suite_tests(${name}_bin "${layer};${ARG_LABELS}")
  else()
    set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_LAYERS ${layer})
    set_property(GLOBAL APPEND PROPERTY VELMORA_TESTS_${layer} ${name})
  endif()
endfunction()

# velmora_test_layers(): one binary per layer for the folders declared above;
# called once, by tests/CMakeLists.txt, after every test folder.
function(velmora_test_layers)
  get_property(layers GLOBAL PROPERTY VELMORA_TEST_LAYERS)
  list(REMOVE_DUPLICATES layers)
  foreach(layer IN LISTS layers)
    get_property(parts GLOBAL PROPERTY VELMORA_TESTS_${layer})
    set(binary velmora_${layer}_tests)
    add_executable(${binary})
    target_link_libraries(${binary} PRIVATE ${parts} GTest::gtest_main)
    velmora_suite_tests(${binary} ${layer})
  endforeach()
endfunction()
