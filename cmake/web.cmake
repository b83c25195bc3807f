# The browser build (Emscripten): scripts/web.sh configures it into build-web/. Header-only
# libraries come from the host's /usr/include through a folder of links, so that nothing else of
# the host's headers can shadow the Emscripten sysroot.
set(VQ_WEB_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${VQ_WEB_INCLUDE})
foreach(dir nlohmann glm stb)
  if(NOT EXISTS ${VQ_WEB_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${VQ_WEB_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${VQ_WEB_INCLUDE}/tiny_gltf.h)
  file(CREATE_LINK /usr/include/tiny_gltf.h ${VQ_WEB_INCLUDE}/tiny_gltf.h SYMBOLIC)
endif()
include_directories(SYSTEM ${CMAKE_CURRENT_LIST_DIR}/web-include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VQ_WEB_INCLUDE})
add_library(glm::glm INTERFACE IMPORTED GLOBAL)
target_include_directories(glm::glm SYSTEM INTERFACE ${VQ_WEB_INCLUDE})
add_library(vq_web_stb INTERFACE)
target_include_directories(vq_web_stb SYSTEM INTERFACE ${VQ_WEB_INCLUDE}/stb)
# No threads in the page: workers' jobs run on the main thread (Scheduler) and there is no pthread
# pool to start.
set(VQ_WEB_FLAGS -sMAX_WEBGL_VERSION=2 -sMIN_WEBGL_VERSION=2 -mtail-call)
# Coroutines resume each other by symmetric transfer, which WebAssembly does as a tail call.
add_compile_options(-mtail-call -Wno-deprecated-experimental-coroutine)
