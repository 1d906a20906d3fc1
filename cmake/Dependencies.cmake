# Everything the build needs is installed by scripts/setup.sh; the build only finds it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# sherpa-onnx 1.13.8 comes from the npm package pinned in deps/package-lock.json. Both shared
# objects are copied into lib/, where the core opens them at the first engine load; only the
# benchmarks link them. The copy is a build step, so that a new npm install reaches lib/.
set(SHERPA_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/deps/node_modules/sherpa-onnx-linux-x64)
if(NOT EXISTS ${SHERPA_PACKAGE_DIR}/libsherpa-onnx-c-api.so)
  message(FATAL_ERROR "sherpa-onnx is not installed; run scripts/setup.sh first")
endif()
set(VOSSEL_LIB_DIR ${CMAKE_BINARY_DIR}/lib)
set(sherpa_copies)
foreach(name libsherpa-onnx-c-api.so libonnxruntime.so)
  add_custom_command(OUTPUT ${VOSSEL_LIB_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${SHERPA_PACKAGE_DIR}/${name} ${VOSSEL_LIB_DIR}/${name}
    DEPENDS ${SHERPA_PACKAGE_DIR}/${name}
    VERBATIM)
  list(APPEND sherpa_copies ${VOSSEL_LIB_DIR}/${name})
endforeach()
add_custom_target(sherpa_onnx_libs ALL DEPENDS ${sherpa_copies})
add_library(sherpa_onnx_c INTERFACE)
target_link_libraries(sherpa_onnx_c INTERFACE ${VOSSEL_LIB_DIR}/libsherpa-onnx-c-api.so)
add_dependencies(sherpa_onnx_c sherpa_onnx_libs)
