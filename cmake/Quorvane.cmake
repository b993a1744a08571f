# Common settings and the qv_package() helper that every package uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url system container)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# An ignored qv::Error or Result (both [[nodiscard]]) fails the build in every
# configuration, so a new ignored error cannot reach main.
add_compile_options(-Werror=unused-result)
# Asio keeps the memory of finished handlers (and, but for the frame pools
# below, coroutine frames) per thread for the next ones, two blocks of each
# kind by default: a proxied
# request runs about ten frames deep, and a loop has dozens in flight, so
# nearly every frame and handler went to the allocator (about 16 of the 20
# allocations per proxied request). 32 of each kind keep a loop's churn in
# its own cache. Set beside 2, 4, 8, 16 and 128 (wrk through an HTTP tunnel,
# the builds alternating, medians of 5 to 7 rounds at load 14-15), the
# allocations per request fall with the size (2: 17.6, 4: 16.7, 8: 15.1,
# 16: 13.1, 32: 10.2, 128: 5.4) but the edge's CPU per request does not
# move beyond the rounds' spread (user time 20.4-21.0 us at 8, 16 and 32;
# the table is scanned on every allocation and free), so it stays at 32.
# Every translation unit must see the same value (it sizes a per-thread
# table), hence here.
add_compile_definitions(
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32
  BOOST_JSON_NO_LIB
  BOOST_URL_NO_LIB)

# Coroutine frames come from the pool kit's size classes instead of Asio's
# per-thread table (internal/platform/memory/frame_pool.h): every C++ unit
# sees that header first, so that all allocate and free frames alike.
include_directories(${PROJECT_SOURCE_DIR})
set(QV_FRAME_POOL_INCLUDE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/internal/platform/memory/frame_pool.h>")
if(NOT QV_PRECOMPILED_HEADERS)
  add_compile_options(${QV_FRAME_POOL_INCLUDE})
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # -g1 keeps line tables for sanitizer reports at a fraction of the full debug info cost.
  add_compile_options(-g1)
endif()

if(QV_SANITIZE)
  # UBSan's null and alignment checks instrument every pointer access, which
  # makes the template-heavy files a third slower to compile; AddressSanitizer
  # already stops on a null dereference, and every target we run on allows
  # unaligned loads. Its pointer-overflow check instruments every pointer
  # addition (another 15 % of a unit's compile time) for a wrap-around that
  # only matters once the pointer is used, where AddressSanitizer checks the
  # access.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent executables: a sanitized test binary is otherwise
  # relocated at every start (about 190,000 relocations), which costs each
  # of the thousand test processes a third of its start-up. Only the
  # sanitizer build, which is never shipped, gives up PIE.
  add_link_options(-no-pie)
endif()

if(QV_TIME_COMPILE)
  set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "${PROJECT_SOURCE_DIR}/scripts/time-compile.sh")
endif()

if(QV_UNITY_BUILD)
  # Most of a test build's compile time is code generation for the Asio,
  # Beast and coroutine templates that every file of a package instantiates
  # alike; one unit per target generates them once. The 25 cluster test files
  # took 251 s as one sanitised unit, against 325 s in batches of 16 and about
  # 1,300 s apart, and that unit peaks at 3.5 GB (as a batch of 16 does), so
  # the compile jobs are limited by memory as well as by cores. File-local
  # names must therefore be unique within a target.
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
  # Every file is an included one in a unit, so g++ warns of each type that
  # holds a type of its file's anonymous namespace.
  add_compile_options(-Wno-subobject-linkage)
  cmake_host_system_information(RESULT qv_mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR qv_compile_jobs "${qv_mem_mib} / 3584")
  if(qv_compile_jobs LESS 1)
    set(qv_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS qv_compile=${qv_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE qv_compile)
endif()

find_program(QV_MOLD mold)
if(QV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# qv_package(NAME <name> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...] [TEST_LABELS ...]
#            [TEST_ASAN_OPTIONS ...])
#
# Makes the static library qv_<name> from SOURCES (an interface library when
# there are none), linked PUBLIC to DEPS, and, when tests are built, the test
# binary qv_<name>_test from TESTS, each of whose GoogleTest cases becomes one
# CTest test so that ctest can run them in parallel. TEST_ASAN_OPTIONS are
# appended to the AddressSanitizer options of those tests (a package whose
# tests are clean under a stricter check keeps them so).
function(qv_package)
  cmake_parse_arguments(P "" "NAME;TEST_TIMEOUT" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_ASAN_OPTIONS" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "qv_package: NAME is required")
  endif()
  set(target qv_${P_NAME})
  # Layering: a package links only packages made before it (QV_PACKAGES is
  # in dependency order), so a link up the order fails the configure step.
  foreach(dep IN LISTS P_DEPS)
    if(dep MATCHES "^qv_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "qv_package ${P_NAME}: ${dep} is not a package made before it")
    endif()
  endforeach()
  # Every unit force-includes frame_pool.h, whose frame allocation lives in
  # the memory package: every package after it links it.
  if(TARGET qv_platform_memory)
    list(APPEND P_DEPS qv_platform_memory)
  endif()
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(QV_BUILD_TESTS AND P_TESTS)
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(NOT P_TEST_TIMEOUT)
      set(P_TEST_TIMEOUT 300)
    endif()
    # Tests find fixtures through these paths (also in the environment).
    target_compile_definitions(${target}_test PRIVATE
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}"
      QV_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    set(env_mod "")
    foreach(opt IN LISTS P_TEST_ASAN_OPTIONS)
      list(APPEND env_mod "ASAN_OPTIONS=string_append::${opt}")
    endforeach()
    if(env_mod)
      set(env_mod ENVIRONMENT_MODIFICATION "${env_mod}")
    endif()
    gtest_discover_tests(${target}_test
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT ${P_TEST_TIMEOUT}
                 ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 ${env_mod})
    # The long tests' costs, applied once this directory's tests (those that
    # its CMakeLists discovers after this call too) are defined.
    get_property(costs_set DIRECTORY PROPERTY QV_TEST_COSTS_SET)
    if(NOT costs_set)
      set_property(DIRECTORY PROPERTY QV_TEST_COSTS_SET TRUE)
      cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                     "${PROJECT_SOURCE_DIR}/cmake/TestCosts.cmake")
    endif()
  endif()
endfunction()

# Folders compiled into the binary (qv_embed).
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)

# Precompiled headers (QV_PRECOMPILED_HEADERS): cmake/pch.h, which begins with
# the frame pool, is compiled once and every C++ target reuses it instead of
# the force-include. Saves the parse of the Asio, standard library, fmt and
# OpenSSL headers in each unit: 3 to 4 s of CPU per sanitised unit (the web
# tests 49 s against 52-55 s, the rate limiter 2-3 s against 5-7 s). A
# precompiled header is only used where the macros it depends on are the
# same, so the definitions that linked libraries bring are made global (and
# -pthread, which defines _REENTRANT).
if(QV_PRECOMPILED_HEADERS)
  add_compile_options(-pthread)
  add_compile_definitions(
    BOOST_CONTAINER_DYN_LINK BOOST_CONTAINER_NO_LIB
    BOOST_JSON_DYN_LINK
    BOOST_SYSTEM_DYN_LINK BOOST_SYSTEM_NO_LIB
    BOOST_URL_DYN_LINK
    FMT_SHARED)
  add_library(qv_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(qv_pch PRIVATE Boost::boost fmt::fmt OpenSSL::SSL)
  target_precompile_headers(qv_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)
endif()

# Every C++ target under `dir` reuses the precompiled header, or, where its
# flags differ from the rest (a host tool built without sanitizers), is
# force-included the frame pool as without one.
function(qv_reuse_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY)$" OR t STREQUAL qv_pch)
      continue()
    endif()
    get_target_property(no_pch ${t} QV_NO_PCH)
    if(no_pch)
      target_compile_options(${t} PRIVATE ${QV_FRAME_POOL_INCLUDE})
    else()
      target_precompile_headers(${t} REUSE_FROM qv_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_reuse_pch(${sub})
  endforeach()
endfunction()
