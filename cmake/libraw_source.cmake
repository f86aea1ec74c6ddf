# LibRaw built from a release source tarball, once per tarball and patch set, into a
# cache shared by every clone, venv and build folder of this user.

# The releases the build takes, each with the SHA-256 of its release tarball and the
# patches of our own applied to it (files beside this one, each saying why).
set(ZUB_LIBRAW_RELEASES 0.22.2)
set(ZUB_LIBRAW_0.22.2_SHA256 55615c6a3f37a3cdf76e56e4c455307bf12b7d41f00bc7ce52f2e02833665b73)
set(ZUB_LIBRAW_0.22.2_PATCHES libraw-0.22.2-wavelet-denoise-size.patch)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(default_cache "$ENV{XDG_CACHE_HOME}/zub_libraw")
else()
  set(default_cache "$ENV{HOME}/.cache/zub_libraw")
endif()
set(ZUB_LIBRAW_CACHE "${default_cache}" CACHE PATH "Where LibRaw builds from release tarballs are kept")

# Builds (or finds in the cache) LibRaw from `tarball` and sets, in the caller's scope:
# ZUB_LIBRAW_VERSION, ZUB_LIBRAW_PREFIX (the build: include/, lib/, bin/ with the
# sample programs), ZUB_LIBRAW_LIBRARY (the shared library's file), ZUB_LIBRAW_SONAME
# and ZUB_LIBRAW_ORIGIN (a line saying where it came from), and the imported target
# zub::libraw.
function(zub_libraw_from_tarball tarball)
  get_filename_component(tarball "${tarball}" ABSOLUTE)
  if(NOT EXISTS "${tarball}" OR IS_DIRECTORY "${tarball}")
    message(FATAL_ERROR " ZUB_LIBRAW_SOURCE: ${tarball} is no file (give a LibRaw release tarball, or system)")
  endif()
  file(SHA256 "${tarball}" actual)
  set(version "")
  set(pinned "")
  foreach(release IN LISTS ZUB_LIBRAW_RELEASES)
    if(actual STREQUAL ZUB_LIBRAW_${release}_SHA256)
      set(version ${release})
    endif()
    list(APPEND pinned "${release} ${ZUB_LIBRAW_${release}_SHA256}")
  endforeach()
  if(NOT version)
    get_filename_component(name "${tarball}" NAME)
    if(name MATCHES "^LibRaw-([0-9.]+)\\.tar\\.gz$" AND DEFINED ZUB_LIBRAW_${CMAKE_MATCH_1}_SHA256)
      set(pinned "${CMAKE_MATCH_1} ${ZUB_LIBRAW_${CMAKE_MATCH_1}_SHA256}")
    endif()
    list(JOIN pinned ", " pinned)
    message(FATAL_ERROR " ZUB_LIBRAW_SOURCE: ${tarball} has SHA-256 ${actual}, not that of a LibRaw release this build knows (${pinned})")
  endif()

  # The entry's name holds everything the build depends on: the tarball, the patches
  # and the build script.
  set(patches "")
  set(key "${actual}")
  foreach(patch IN LISTS ZUB_LIBRAW_${version}_PATCHES)
    list(APPEND patches "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${patch}")
  endforeach()
  foreach(input IN LISTS patches ITEMS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_libraw.sh")
    file(SHA256 "${input}" input_hash)
    string(APPEND key " ${input_hash}")
  endforeach()
  string(SHA256 key "${key}")
  string(SUBSTRING "${key}" 0 12 key)
  set(prefix "${ZUB_LIBRAW_CACHE}/libraw-${version}-${key}")
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_libraw.sh" "${tarball}" "${prefix}" ${patches}
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR " ZUB_LIBRAW_SOURCE: LibRaw ${version} did not build from ${tarball}")
  endif()

  file(GLOB libraries "${prefix}/lib/libraw_r.so.*")
  list(FILTER libraries INCLUDE REGEX "/libraw_r\\.so\\.[0-9]+$")
  list(GET libraries 0 soname_link)
  get_filename_component(soname "${soname_link}" NAME)
  file(REAL_PATH "${soname_link}" library)
  add_library(zub::libraw SHARED IMPORTED GLOBAL)
  set_target_properties(zub::libraw PROPERTIES
    IMPORTED_LOCATION "${library}"
    IMPORTED_SONAME "${soname}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")

  set(applied "")
  if(ZUB_LIBRAW_${version}_PATCHES)
    list(JOIN ZUB_LIBRAW_${version}_PATCHES ", " applied)
    set(applied ", with the project's patches ${applied}")
  endif()
  get_filename_component(name "${tarball}" NAME)
  set(ZUB_LIBRAW_VERSION "${version}" PARENT_SCOPE)
  set(ZUB_LIBRAW_PREFIX "${prefix}" PARENT_SCOPE)
  set(ZUB_LIBRAW_LIBRARY "${library}" PARENT_SCOPE)
  set(ZUB_LIBRAW_SONAME "${soname}" PARENT_SCOPE)
  set(ZUB_LIBRAW_ORIGIN "built from the release tarball ${name} (SHA-256 ${actual})${applied}" PARENT_SCOPE)
endfunction()
