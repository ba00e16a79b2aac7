# Asset-export rules: scenes to .mot / .MSK (and .mob) files, rebuilt exactly
# when something they were made from changes.
#
#   morvath_export(TARGET <name>
#                  SCENES <scene>...
#                  FORMAT mot|msk
#                  [MOB]
#                  [OUTPUT_DIR <dir>]
#                  [OPTIONS <scenehost export option>...]
#                  [NO_CACHE | [CACHE_DIR <dir>] [CACHE_URL <url>] [CACHE_READ_ONLY]]
#                  [EXCLUDE_FROM_ALL])
#
# For each scene one custom command runs, in the current binary folder,
#   scenehost export [OPTIONS] --depfile <output>.d -- <scene> <dir>/<stem>.mot|.MSK
# where <stem> is the scene's file name without its last extension, and the
# scene and output are given relative to the binary folder (outputs hold paths
# as given, so the same sources give the same files in any checkout with the
# same build folder layout). The
# depfile that scenehost writes names the scene, every texture it or the
# plug-ins opened, and the plug-in libraries, so the build system reruns the
# export when any of them changes; the command also depends on scenehost itself.
# With MOB (FORMAT mot only) a second command runs mot2mob on each .mot and
# gives <stem>.mob beside it.
#
#   SCENES      scene files (any format scenehost loads); relative paths are
#               relative to the current source folder
#   OUTPUT_DIR  where the outputs go (default: the current binary folder;
#               relative paths are relative to it)
#   OPTIONS     passed to scenehost export before the scene, e.g. --yes to
#               answer exp_msk's "Output vertex normals?" Yes, --drive X=DIR,
#               --tga-textures. Without --yes, --no or --suppress-prompts the
#               command adds --no: a build never waits for an answer.
#   NO_CACHE    export without the export cache (--no-cache)
#   CACHE_DIR   the local export cache's folder (--cache; default: the
#               variable MORVATH_CACHE_DIR, else scenehost's own default)
#   CACHE_URL   the shared store (--cache-url; default: the variable
#               MORVATH_CACHE_URL); credentials come from a netrc file or
#               MORVATH_CACHE_HEADER in the build's environment, never from here
#   CACHE_READ_ONLY  read the shared store, never write it (also when the
#               variable MORVATH_CACHE_READ_ONLY is true)
# A cached export gives the same output, depfile and messages as a fresh one
# (docs/cache.md); a build farm writes the shared store, artists read it.
#
# The custom target <name> (built by default unless EXCLUDE_FROM_ALL) depends
# on every output; its property MORVATH_OUTPUTS lists them, for install() or
# further rules. Needs the Morvath package (find_package(Morvath)), which
# defines Morvath::scenehost and Morvath::mot2mob.

if(CMAKE_VERSION VERSION_LESS 3.20)
  message(FATAL_ERROR "MorvathAssets.cmake needs CMake 3.20 or newer (DEPFILE for Ninja and Makefiles, cmake_path); this is ${CMAKE_VERSION}")
endif()

# Depfile paths are made relative to the top build folder, as Ninja wants.
# Functions keep the policies in force where they are defined.
if(POLICY CMP0116)
  cmake_policy(SET CMP0116 NEW)
endif()

function(morvath_export)
  cmake_parse_arguments(PARSE_ARGV 0 ME "MOB;EXCLUDE_FROM_ALL;NO_CACHE;CACHE_READ_ONLY"
    "TARGET;FORMAT;OUTPUT_DIR;CACHE_DIR;CACHE_URL" "SCENES;OPTIONS")

  if(ME_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "morvath_export: unknown arguments: ${ME_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ME_TARGET)
    message(FATAL_ERROR "morvath_export: TARGET <name> is required")
  endif()
  if(TARGET ${ME_TARGET})
    message(FATAL_ERROR "morvath_export(${ME_TARGET}): a target of that name already exists")
  endif()
  if(NOT ME_SCENES)
    message(FATAL_ERROR "morvath_export(${ME_TARGET}): SCENES needs at least one scene file")
  endif()
  if(ME_FORMAT STREQUAL "mot")
    set(extension .mot)
  elseif(ME_FORMAT STREQUAL "msk")
    set(extension .MSK)
  else()
    message(FATAL_ERROR "morvath_export(${ME_TARGET}): FORMAT must be mot or msk, got '${ME_FORMAT}'")
  endif()
  if(ME_MOB AND NOT ME_FORMAT STREQUAL "mot")
    message(FATAL_ERROR "morvath_export(${ME_TARGET}): MOB needs FORMAT mot (mot2mob converts .mot files)")
  endif()
  foreach(program IN ITEMS scenehost mot2mob)
    if(NOT TARGET Morvath::${program})
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): Morvath::${program} is not known; call find_package(Morvath) first")
    endif()
  endforeach()
  foreach(option IN LISTS ME_OPTIONS)
    if(option MATCHES "^--depfile")
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): OPTIONS must not hold --depfile; the rule writes its own")
    endif()
  endforeach()

  set(options ${ME_OPTIONS})
  # The export cache's settings: the call's, else the project's variables.
  if(NOT DEFINED ME_CACHE_DIR AND MORVATH_CACHE_DIR)
    set(ME_CACHE_DIR ${MORVATH_CACHE_DIR})
  endif()
  if(NOT DEFINED ME_CACHE_URL AND MORVATH_CACHE_URL)
    set(ME_CACHE_URL ${MORVATH_CACHE_URL})
  endif()
  if(MORVATH_CACHE_READ_ONLY)
    set(ME_CACHE_READ_ONLY TRUE)
  endif()
  if(ME_NO_CACHE)
    if(ME_CACHE_URL OR ME_CACHE_DIR OR ME_CACHE_READ_ONLY)
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): NO_CACHE excludes CACHE_DIR, CACHE_URL and CACHE_READ_ONLY")
    endif()
    list(APPEND options --no-cache)
  endif()
  if(ME_CACHE_DIR)
    cmake_path(ABSOLUTE_PATH ME_CACHE_DIR BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
    list(APPEND options --cache ${ME_CACHE_DIR})
  endif()
  if(ME_CACHE_URL)
    if(NOT ME_CACHE_URL MATCHES "^https?://[^/@]+(/.*)?$")
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): CACHE_URL must be an http:// or https:// URL without a user name or password (credentials come from a netrc file or MORVATH_CACHE_HEADER)")
    endif()
    list(APPEND options --cache-url ${ME_CACHE_URL})
  endif()
  if(ME_CACHE_READ_ONLY)
    list(APPEND options --cache-read-only)
  endif()
  if(NOT ("--yes" IN_LIST options OR "--no" IN_LIST options OR "--suppress-prompts" IN_LIST options))
    list(APPEND options --no)
  endif()

  if(NOT ME_OUTPUT_DIR)
    set(ME_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  cmake_path(ABSOLUTE_PATH ME_OUTPUT_DIR BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
  file(MAKE_DIRECTORY ${ME_OUTPUT_DIR})

  set(outputs)
  set(stems)
  foreach(scene IN LISTS ME_SCENES)
    cmake_path(ABSOLUTE_PATH scene BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET scene STEM LAST_ONLY stem)
    if(stem STREQUAL "")
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): ${scene}: no file name to name the output after")
    endif()
    # exp_msk sends names ending in ~ to its fixed output folders instead.
    if(ME_FORMAT STREQUAL "msk" AND stem MATCHES "~$")
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): ${scene}: an .MSK output named '${stem}.MSK' would be redirected by exp_msk's tilde convention; rename the scene")
    endif()
    if(stem IN_LIST stems)
      message(FATAL_ERROR "morvath_export(${ME_TARGET}): ${scene}: another scene of this call is also named '${stem}', and both would write ${ME_OUTPUT_DIR}/${stem}${extension}")
    endif()
    list(APPEND stems ${stem})

    set(output ${ME_OUTPUT_DIR}/${stem}${extension})
    cmake_path(RELATIVE_PATH output BASE_DIRECTORY ${CMAKE_BINARY_DIR} OUTPUT_VARIABLE shown)
    # The outputs hold paths as scenehost is given them (texture paths in the
    # .mot material comments, the output's name in the .MSK header), so the
    # export runs in the current binary folder (where the depfile's relative
    # paths are read from, too) with paths relative to it: the same sources
    # give the same files in any checkout with the same build folder layout.
    cmake_path(RELATIVE_PATH scene BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} OUTPUT_VARIABLE scene_arg)
    cmake_path(RELATIVE_PATH output BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} OUTPUT_VARIABLE output_arg)
    add_custom_command(OUTPUT ${output}
      COMMAND Morvath::scenehost export ${options} --depfile ${output}.d -- ${scene_arg} ${output_arg}
      DEPENDS ${scene} Morvath::scenehost
      DEPFILE ${output}.d
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      COMMENT "Exporting ${shown}"
      VERBATIM)
    list(APPEND outputs ${output})

    if(ME_MOB)
      set(base ${ME_OUTPUT_DIR}/${stem})
      add_custom_command(OUTPUT ${base}.mob
        COMMAND Morvath::mot2mob ${base}
        DEPENDS ${output} Morvath::mot2mob
        COMMENT "Converting ${shown} to .mob"
        VERBATIM)
      list(APPEND outputs ${base}.mob)
    endif()
  endforeach()

  if(ME_EXCLUDE_FROM_ALL)
    add_custom_target(${ME_TARGET} DEPENDS ${outputs})
  else()
    add_custom_target(${ME_TARGET} ALL DEPENDS ${outputs})
  endif()
  set_target_properties(${ME_TARGET} PROPERTIES MORVATH_OUTPUTS "${outputs}")
endfunction()
