# Every dependency comes from the distribution; nothing is vendored.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# Imports a plain system library as an interface target: qor_find_lib(<target> <header> <lib>).
function(qor_find_lib target header libname)
  find_path(${target}_INC ${header} REQUIRED)
  find_library(${target}_LIB ${libname} REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INC})
  target_link_libraries(${target} INTERFACE ${${target}_LIB})
endfunction()

qor_find_lib(dep_nng nng/nng.h nng)
qor_find_lib(dep_zstd zstd.h zstd)
qor_find_lib(dep_cjson cjson/cJSON.h cjson)
qor_find_lib(dep_civetweb civetweb.h civetweb)
qor_find_lib(dep_md md5.h md)
qor_find_lib(dep_turbojpeg turbojpeg.h turbojpeg)
find_path(dep_stb_INC stb_image.h PATH_SUFFIXES stb REQUIRED)
find_library(dep_stb_LIB stb REQUIRED)
add_library(dep_stb INTERFACE IMPORTED GLOBAL)
target_include_directories(dep_stb SYSTEM INTERFACE ${dep_stb_INC})
target_link_libraries(dep_stb INTERFACE ${dep_stb_LIB})
