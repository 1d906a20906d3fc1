# A short run of every fuzz target on its kept seeds, in the clang tree that scripts/fuzz.sh builds
# under this build folder (scripts/test.sh builds it before the tests). Reported as skipped when no
# suitable clang is installed. Each run keeps a core busy: with scripts/test.sh's resource file it
# takes one of the "cores", so that runs beside a window test leave that test the two it takes.
include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
foreach(name IN LISTS VOSSEL_FUZZ_TARGETS)
  add_test(NAME fuzz_${name} COMMAND ${VOSSEL_PRIVATE_HOME} bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh --check ${name} 5)
  set_tests_properties(fuzz_${name} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 1200
    LABELS fuzz
    RESOURCE_GROUPS cores:1
    ENVIRONMENT VOSSEL_FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/fuzz)
endforeach()
