# Warnings for the project's own targets, and optional sanitizers.
option(VOSSEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(vossel_warnings INTERFACE)
target_compile_options(vossel_warnings INTERFACE -Wall -Wextra)

if(VOSSEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
