# The CMake package (for find_package(Morvath)), the documents, and the Debian
# package made by `cpack -G DEB`. Included at the end of the top-level
# CMakeLists.txt, once every shipped target exists.
include(CMakePackageConfigHelpers)

# The CMake package needs the host (a Windows build has the converter only).
if(TARGET scenehost)
  # The programs the package makes known as Morvath::<name>.
  set(MORVATH_CONFIG_PROGRAMS)
  foreach(program IN ITEMS scenehost mot2mob mobtool)
    if(TARGET ${program})
      list(APPEND MORVATH_CONFIG_PROGRAMS ${program})
    endif()
  endforeach()
  list(JOIN MORVATH_CONFIG_PROGRAMS " " MORVATH_CONFIG_PROGRAMS)

  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/Morvath/MorvathConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/MorvathAssets.cmake
    ${CMAKE_BINARY_DIR}/cmake/Morvath/MorvathAssets.cmake COPYONLY)

  # Build tree: the package at <build>/cmake/Morvath points at <build>/bin, where
  # scenehost finds the plug-ins beside itself.
  set(MORVATH_CONFIG_BINDIR bin)
  set(MORVATH_CONFIG_PLUGINDIR bin)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MorvathConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/Morvath/MorvathConfig.cmake
    INSTALL_DESTINATION cmake/Morvath
    INSTALL_PREFIX ${CMAKE_BINARY_DIR}
    PATH_VARS MORVATH_CONFIG_BINDIR MORVATH_CONFIG_PLUGINDIR)

  # Install tree: paths relative to the package file's own place.
  set(MORVATH_CONFIG_BINDIR ${MORVATH_INSTALL_BINDIR})
  set(MORVATH_CONFIG_PLUGINDIR ${MORVATH_INSTALL_PLUGINDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MorvathConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/install/MorvathConfig.cmake
    INSTALL_DESTINATION ${MORVATH_INSTALL_CMAKEDIR}
    PATH_VARS MORVATH_CONFIG_BINDIR MORVATH_CONFIG_PLUGINDIR)
  install(FILES
      ${CMAKE_BINARY_DIR}/cmake/install/MorvathConfig.cmake
      ${CMAKE_BINARY_DIR}/cmake/Morvath/MorvathConfigVersion.cmake
      ${PROJECT_SOURCE_DIR}/cmake/MorvathAssets.cmake
    DESTINATION ${MORVATH_INSTALL_CMAKEDIR})
endif()

# Man pages and bash completion, from the programs' --help.
include(${PROJECT_SOURCE_DIR}/cmake/CliDocs.cmake)

# Documents and the examples (the example scene, and the asset project that
# uses the CMake package).
install(FILES README.md DESTINATION ${MORVATH_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${MORVATH_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
install(FILES examples/level1.json examples/rock.mot DESTINATION ${MORVATH_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/textures examples/assets DESTINATION ${MORVATH_INSTALL_DOCDIR}/examples)

# cpack -G DEB (run in the build folder) writes morvath_<version>_<arch>.deb,
# installing below /usr;
# a Windows build packs with cpack -G ZIP.
set(CPACK_PACKAGE_NAME morvath)
set(CPACK_PACKAGE_VENDOR "Morvath")
set(CPACK_PACKAGE_CONTACT "Morvath pipeline team <pipeline@morvath.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Morvath model-export pipeline: scene exporters, scenehost and mot2mob")
set(CPACK_PACKAGE_DESCRIPTION
  "The Morvath game's model-export pipeline: the scene-export plug-ins exp_mot and exp_msk, \
the command-line host scenehost that runs them on scene files, the converter mot2mob, \
and a CMake package with asset-export rules for incremental builds.")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Dependencies (libassimp5, libstdc++6, ...) come from the binaries themselves;
# the platform library is our own and ships in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# `mobtool validate` runs the glTF validator the package ships under Node.js;
# nothing else needs it. scenehost loads libcurl for the export cache's shared
# store only when one is given.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, libcurl4")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
include(CPack)
