# Where the shipped files go below the install prefix, and how the installed
# programs and plug-ins find the platform library and each other.
#
#   bin/                     scenehost, mot2mob (and the other programs)
#   lib/morvath/             the glTF validator mobtool runs (gltf-validator/)
#   lib/morvath/lib/         libplatform.so (private: only our programs use it;
#                            a folder below lib/morvath, so that the package
#                            needs no ldconfig and so no maintainer scripts,
#                            and dpkg -r leaves nothing behind)
#   lib/morvath/plugins/     exp_mot.so, exp_msk.so: scenehost's default plug-in
#                            folder when it runs from bin/
#   lib/cmake/Morvath/       the CMake package (find_package(Morvath))
#   share/doc/morvath/       README, docs, examples
#
# Every run-time path is relative ($ORIGIN), so an installed tree works
# wherever it is put: /usr, a prefix of one's own, or a .deb unpacked by hand.
include(GNUInstallDirs)

set(MORVATH_INSTALL_BINDIR    ${CMAKE_INSTALL_BINDIR})
set(MORVATH_INSTALL_LIBDIR    lib/morvath)
set(MORVATH_INSTALL_PRIVATE_LIBDIR lib/morvath/lib)
set(MORVATH_INSTALL_PLUGINDIR lib/morvath/plugins)
set(MORVATH_INSTALL_CMAKEDIR  lib/cmake/Morvath)
set(MORVATH_INSTALL_DOCDIR    ${CMAKE_INSTALL_DOCDIR})

# A build tree is told by a file of this name beside its programs, which only
# the build writes and nothing installs: scenehost there loads the plug-ins
# from its own folder (bin/), and from MORVATH_INSTALL_PLUGINDIR anywhere else.
set(MORVATH_BUILD_TREE_MARKER morvath-build-tree)

# Relative paths between the folders; "/p" stands for any prefix.
file(RELATIVE_PATH MORVATH_PLUGIN_DIR_FROM_BIN /p/${MORVATH_INSTALL_BINDIR} /p/${MORVATH_INSTALL_PLUGINDIR})
file(RELATIVE_PATH _morvath_lib_from_bin       /p/${MORVATH_INSTALL_BINDIR} /p/${MORVATH_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH _morvath_lib_from_plugins   /p/${MORVATH_INSTALL_PLUGINDIR} /p/${MORVATH_INSTALL_PRIVATE_LIBDIR})
string(REGEX REPLACE "/$" "" _morvath_lib_from_plugins "${_morvath_lib_from_plugins}")

# morvath_install_program(<target>): a program in bin/ that may link the
# platform library.
function(morvath_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_morvath_lib_from_bin}")
  install(TARGETS ${target} RUNTIME DESTINATION ${MORVATH_INSTALL_BINDIR})
endfunction()

# morvath_install_plugin(<target>): a plug-in library in the plug-in folder.
function(morvath_install_plugin target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_morvath_lib_from_plugins}")
  install(TARGETS ${target} LIBRARY DESTINATION ${MORVATH_INSTALL_PLUGINDIR})
endfunction()

# morvath_install_private_library(<target>): a shared library of our own that
# programs and plug-ins link.
function(morvath_install_private_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${MORVATH_INSTALL_PRIVATE_LIBDIR})
endfunction()
