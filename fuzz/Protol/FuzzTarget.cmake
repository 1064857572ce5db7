# Helpers for libFuzzer targets (clang only). Any fuzz/<dir>/CMakeLists.txt
# may include this file:
#   include(${PROJECT_SOURCE_DIR}/fuzz/Protol/FuzzTarget.cmake)
#   rzv_fuzz_target(fuzz_<name> SOURCES ... LIBS ...)
# and keep its seed inputs in fuzz/<dir>/corpus_<name>/ for scripts/fuzz.sh.
include_guard(GLOBAL)

# The sanitizer list lives in a global property: a variable would be set only
# in the directory that included this file first (the guard skips the rest).
set_property(GLOBAL PROPERTY RZV_FUZZ_SANITIZERS address,undefined)

# rzv_fuzz_instrument(<target>...): compiles the project's own libraries among
# the targets, and the project libraries they link, with coverage feedback and
# the sanitizers. Imported libraries (protobuf, ...) are left as they are.
function(rzv_fuzz_instrument)
  get_property(sanitizers GLOBAL PROPERTY RZV_FUZZ_SANITIZERS)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^\\$<" OR NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(done ${lib} RZV_FUZZ_INSTRUMENTED)
    if(done)
      continue()
    endif()
    set_target_properties(${lib} PROPERTIES RZV_FUZZ_INSTRUMENTED TRUE)
    target_compile_options(${lib} PRIVATE
      -fsanitize=fuzzer-no-link,${sanitizers} -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    if(deps)
      rzv_fuzz_instrument(${deps})
    endif()
  endforeach()
endfunction()

# rzv_fuzz_target(<name> SOURCES ... LIBS ...): one libFuzzer executable
# linked against instrumented project libraries.
function(rzv_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  get_property(sanitizers GLOBAL PROPERTY RZV_FUZZ_SANITIZERS)
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE
    -fsanitize=fuzzer,${sanitizers} -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${sanitizers})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/fuzz)
  rzv_fuzz_instrument(${F_LIBS})
endfunction()
