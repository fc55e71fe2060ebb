# Project-wide compile options, linked privately by every target.
add_library(quon_options INTERFACE)
target_compile_options(quon_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                              -Wold-style-cast -Wcast-align
                                              # g++ 12 misreads Asio's recycling allocator and coroutine frames
                                              -Wno-mismatched-new-delete)
target_compile_definitions(quon_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_REGEX)
if(QUON_WERROR)
  target_compile_options(quon_options INTERFACE -Werror)
endif()
if(NOT QUON_SANITIZE)
  # Line tables are enough for profiles and backtraces; full -g makes the Asio-heavy sources
  # compile a third slower.
  target_compile_options(quon_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
  # A section per function and object, so a program linked with --gc-sections drops what it never
  # reaches (the CLI's image: 13% less code, a few page faults fewer at each start).
  target_compile_options(quon_options INTERFACE -ffunction-sections -fdata-sections)
endif()
if(QUON_SANITIZE)
  target_compile_options(quon_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined
                                                # g++ 12's flow analysis under the sanitizers flags Boost's
                                                # optionals as uninitialised; the plain build keeps the check
                                                -Wno-maybe-uninitialized
                                                # -Og and line tables only: under the sanitizers -O2 -g
                                                # compiles 4.5 times slower, -O1 1.7 times, and CI's
                                                # time is mostly this
                                                -Og -g1)
  target_link_options(quon_options INTERFACE -fsanitize=address,undefined)
endif()

# quon_add_library(<name> ALIAS <ns::name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Headers live in include/, sources in src/.
function(quon_add_library name)
  cmake_parse_arguments(A "" "ALIAS" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE quon_options ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS})
  endif()
  if(A_ALIAS)
    add_library(${A_ALIAS} ALIAS ${name})
  endif()
endfunction()

# quon_add_executable(<name> SOURCES ... [DEPS ...])
# The C++ runtime is linked statically: it halves process start-up (glibc stays dynamic for dlopen).
function(quon_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE quon_options ${A_DEPS})
  if(NOT QUON_SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY QUON_INSTALLED_TARGETS ${name})
endfunction()

# quon_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary; each TEST becomes its own CTest case.
function(quon_add_test name)
  if(NOT QUON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE quon_options ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUON_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             QUON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  include(GoogleTest)
  set(props TIMEOUT 120)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
