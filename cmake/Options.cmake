# Warnings for the project's own targets, and optional sanitizers.
option(BUILD_TESTING "Build the tests and benchmarks (needs GoogleTest and Google Benchmark)" ON)
option(VOSSEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(vossel_warnings INTERFACE)
target_compile_options(vossel_warnings INTERFACE -Wall -Wextra)

# Every target that takes the warnings takes the sanitizers too: the project's own code, not the
# bare comparison programs of the benchmarks or imported libraries.
if(VOSSEL_SANITIZE)
  target_compile_options(vossel_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(vossel_warnings INTERFACE -fsanitize=address,undefined)
endif()
