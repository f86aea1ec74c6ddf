# LibRaw built from source, once per source and build script, into a cache shared by
# every clone, venv and build folder of this user: by default Debian 13's source package
# (fetched by debian_libraw.sh, its patch series applied), or a release tarball of the
# user's own.

# Debian's source package the default builds: its suite, name and version, and the
# SHA-256 of its packaging (the .debian.tar.xz, whose debian/patches/series is applied);
# its release tarball (the .orig.tar.gz) is the release's entry below.
set(ZUB_LIBRAW_DEBIAN_SUITE trixie)
set(ZUB_LIBRAW_DEBIAN_PACKAGE libraw)
set(ZUB_LIBRAW_DEBIAN_VERSION 0.21.4-2+deb13u1)
set(ZUB_LIBRAW_DEBIAN_SHA256 3ed25dc1ae9cd3e244c53d185dd2eaa547cbc6c25cb926b6be97c546847463fc)
# The releases whose tarball the project knows, each with its SHA-256: a tarball named
# as one of them must be it.
set(ZUB_LIBRAW_RELEASES 0.21.4)
set(ZUB_LIBRAW_0.21.4_SHA256 8baeb5253c746441fadad62e9c5c43ff4e414e41b0c45d6dcabccb542b2dff4b)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(default_cache "$ENV{XDG_CACHE_HOME}/zub_libraw")
else()
  set(default_cache "$ENV{HOME}/.cache/zub_libraw")
endif()
set(ZUB_LIBRAW_CACHE "${default_cache}" CACHE PATH "Where LibRaw builds from source are kept")

# Builds (or finds in the cache) LibRaw from `tarball`, with the patch series of
# `packaging` when it is not empty, into an entry whose name starts with `stem` and holds
# a hash of everything the build depends on. Sets, in the caller's caller's scope (the
# two functions below call it last): ZUB_LIBRAW_VERSION (read from the built headers),
# ZUB_LIBRAW_PREFIX (the build: include/, lib/, bin/ with the sample programs),
# ZUB_LIBRAW_LIBRARY (the shared library's file), ZUB_LIBRAW_SONAME and ZUB_LIBRAW_ORIGIN
# (`origin`, a line saying where it came from), and the imported target zub::libraw.
macro(zub_libraw_build tarball packaging stem origin)
  set(key "")
  foreach(input IN ITEMS "${tarball}" ${packaging} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_libraw.sh")
    file(SHA256 "${input}" input_hash)
    string(APPEND key " ${input_hash}")
  endforeach()
  string(SHA256 key "${key}")
  string(SUBSTRING "${key}" 0 12 key)
  set(prefix "${ZUB_LIBRAW_CACHE}/libraw-${stem}-${key}")
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_libraw.sh" "${tarball}" "${prefix}" ${packaging}
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR " ZUB_LIBRAW_SOURCE: LibRaw did not build from ${tarball}")
  endif()

  file(STRINGS "${prefix}/include/libraw/libraw_version.h" version_lines
       REGEX "^#define LIBRAW_(MAJOR|MINOR|PATCH)_VERSION ")
  set(version "")
  foreach(line IN LISTS version_lines)
    string(REGEX REPLACE ".* ([0-9]+)$" "\\1" number "${line}")
    list(APPEND version "${number}")
  endforeach()
  list(JOIN version "." version)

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
  set(ZUB_LIBRAW_VERSION "${version}" PARENT_SCOPE)
  set(ZUB_LIBRAW_PREFIX "${prefix}" PARENT_SCOPE)
  set(ZUB_LIBRAW_LIBRARY "${library}" PARENT_SCOPE)
  set(ZUB_LIBRAW_SONAME "${soname}" PARENT_SCOPE)
  set(ZUB_LIBRAW_ORIGIN "${origin}" PARENT_SCOPE)
endmacro()

# Debian's source package above, fetched through apt into the cache.
function(zub_libraw_from_debian)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian_libraw.sh" "${ZUB_LIBRAW_CACHE}"
    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR " ZUB_LIBRAW_SOURCE=debian: the source package could not be fetched (above); ZUB_LIBRAW_SOURCE=system builds against the system's LibRaw")
  endif()
  set(package "${ZUB_LIBRAW_DEBIAN_PACKAGE}_${ZUB_LIBRAW_DEBIAN_VERSION}")
  string(REGEX REPLACE "-[^-]*$" "" release "${ZUB_LIBRAW_DEBIAN_VERSION}")
  set(orig "${ZUB_LIBRAW_DEBIAN_PACKAGE}_${release}.orig.tar.gz")
  zub_libraw_build("${folder}/${orig}" "${folder}/${package}.debian.tar.xz"
    "debian-${ZUB_LIBRAW_DEBIAN_VERSION}"
    "built from Debian's source package ${ZUB_LIBRAW_DEBIAN_PACKAGE} ${ZUB_LIBRAW_DEBIAN_VERSION} (${orig}, SHA-256 ${ZUB_LIBRAW_${release}_SHA256}, with its patch series)")
endfunction()

# A release tarball of the user's own, built as it is: one named as a release the
# project knows must have that release's checksum.
function(zub_libraw_from_tarball tarball)
  get_filename_component(tarball "${tarball}" ABSOLUTE)
  if(NOT EXISTS "${tarball}" OR IS_DIRECTORY "${tarball}")
    message(FATAL_ERROR " ZUB_LIBRAW_SOURCE: ${tarball} is no file (give a LibRaw release tarball, debian or system)")
  endif()
  file(SHA256 "${tarball}" actual)
  get_filename_component(name "${tarball}" NAME)
  string(REGEX MATCH "^(LibRaw-|libraw_)([0-9.]+)(\\.orig)?\\.tar\\.gz$" named "${name}")
  set(release "${CMAKE_MATCH_2}")
  if(named AND DEFINED ZUB_LIBRAW_${release}_SHA256)
    if(NOT actual STREQUAL ZUB_LIBRAW_${release}_SHA256)
      message(FATAL_ERROR " ZUB_LIBRAW_SOURCE: ${tarball} has SHA-256 ${actual}, not that of LibRaw ${release}'s release tarball (${ZUB_LIBRAW_${release}_SHA256})")
    endif()
  endif()
  message(STATUS "LibRaw from ${name}: SHA-256 ${actual}")
  string(REGEX REPLACE "\\.(tar\\.[a-z0-9]+|tgz)$" "" stem "${name}")
  zub_libraw_build("${tarball}" "" "${stem}" "built from the release tarball ${name} (SHA-256 ${actual})")
endfunction()
