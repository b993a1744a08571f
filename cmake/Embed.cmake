# qv_embed(TARGET <name> DIR <folder> NAMESPACE_SYMBOL <ns::Symbol> [ALL])
#
# Compiles the files under <folder> (relative to the calling CMakeLists.txt)
# into the static library <name>, which defines
#   const qv::embed::FS& <ns::Symbol>();
# Declare that function in a header of your package and link <name>. Names
# beginning with "." or "_" are left out unless ALL is given. The file list is
# globbed again at every build, so adding, changing or removing a file
# regenerates the tree.
function(qv_embed)
  cmake_parse_arguments(E "ALL" "TARGET;DIR;NAMESPACE_SYMBOL" "" ${ARGN})
  if(NOT E_TARGET OR NOT E_DIR OR NOT E_NAMESPACE_SYMBOL)
    message(FATAL_ERROR "qv_embed: TARGET, DIR and NAMESPACE_SYMBOL are required")
  endif()
  if(NOT TARGET qv_embed_gen)
    message(FATAL_ERROR "qv_embed: internal/platform/embed must be added before ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_filename_component(dir "${E_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  # The hash of the list changes the command when files come or go, so that
  # the generator runs again even when no remaining file is newer.
  string(MD5 stamp "${files}")
  set(flags "--stamp=${stamp}")
  if(E_ALL)
    list(APPEND flags --all)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND qv_embed_gen "${out}" "${E_NAMESPACE_SYMBOL}" "${dir}" ${flags}
    DEPENDS qv_embed_gen ${files}
    COMMENT "Embedding ${E_DIR} as ${E_NAMESPACE_SYMBOL}"
    VERBATIM)
  add_library(${E_TARGET} STATIC "${out}")
  target_link_libraries(${E_TARGET} PUBLIC qv_platform_embed)
endfunction()
