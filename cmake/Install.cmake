# Installing TAVIXConnect on Linux (and other POSIX systems), and its
# Debian packages (CPack).
#
#   cmake --install build --prefix P                  everything
#   cmake --install build --prefix P --component sim  one component
#
# Components and what they put below the prefix (L = the library folder,
# lib/ or lib/<multiarch> for /usr):
#   runtime  L/libTAVIXConnect.so.0.1.39 and its SONAME link libTAVIXConnect.so.0
#   libusb   L/tavixconnect/libusb/: the backend for real instruments (where
#            libusb-1.0 was found), which the library uses by default
#   udev     the udev rule that lets users open an instrument
#   dev      include/TAVIXConnect.h and TAVIXConnectVersion.h, L/libTAVIXConnect.so,
#            L/cmake/TAVIXConnect/ (find_package), L/pkgconfig/tavixconnect.pc
#   tool     bin/tavix, its man page tavix(1) and its bash completion, the
#            README and the documents it names most (share/doc/tavix), the
#            dissector L/wireshark/plugins/tavix.lua (where Wireshark and
#            tshark look for Lua plugins), and where the tool has serve its
#            systemd unit lib/systemd/system/tavix-serve.service (not enabled)
#   sim      L/tavixconnect/sim/: the simulated instrument's stand-ins, which
#            the library uses only when TAVIX_SIM=1 (or tavix --sim) asks for
#            them, and share/tavixconnect/profiles/ with its profile
#
# The library looks for its system-library stand-ins beside itself first (the
# layout of a build's bin/), then in those private folders (src/os/PosixOs.cpp).
if(WIN32)
  return()
endif()
include(CMakePackageConfigHelpers)

set(TAVIX_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tavixconnect)
set(TAVIX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TAVIXConnect)
option(TAVIX_DEBIAN_DOCS "Install the copyright and changelog files a Debian package carries" OFF)

# ---- The library: versioned SONAME ------------------------------------------
set_target_properties(TAVIXConnect PROPERTIES
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS TAVIXConnect EXPORT TAVIXConnectTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/TAVIXConnect.h ${TAVIX_VERSION_INCLUDE_DIR}/TAVIXConnectVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# ---- CMake package and pkg-config file --------------------------------------
install(EXPORT TAVIXConnectTargets NAMESPACE TAVIXConnect:: DESTINATION ${TAVIX_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TAVIXConnectConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/TAVIXConnectConfig.cmake
  INSTALL_DESTINATION ${TAVIX_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# Before 1.0 a minor version may change the interface: 0.1.x asks for 0.1.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TAVIXConnectConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/TAVIXConnectConfig.cmake
  ${CMAKE_BINARY_DIR}/package/TAVIXConnectConfigVersion.cmake
  DESTINATION ${TAVIX_CMAKE_PACKAGE_DIR} COMPONENT dev)

# The pkg-config file names the prefix it is installed below (cmake --install
# --prefix, or /usr in the Debian packages), normalised, so that the flags
# it gives are plain paths: written at install time from a template that the
# configuration fills with everything else.
set(TAVIX_PC_PREFIX "@TAVIX_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavixconnect.pc.in ${CMAKE_BINARY_DIR}/package/tavixconnect.pc.in @ONLY)
install(CODE "
  cmake_path(SET TAVIX_PC_PREFIX NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
  string(REGEX REPLACE \"(.)/$\" \"\\\\1\" TAVIX_PC_PREFIX \"\${TAVIX_PC_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/package/tavixconnect.pc.in\" \"${CMAKE_BINARY_DIR}/package/tavixconnect.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/package/tavixconnect.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- The tool, its man page and bash completion -----------------------------
if(TARGET tavix)
  # The installed tool finds the library in the installation's library folder.
  file(RELATIVE_PATH _tavix_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(tavix PROPERTIES INSTALL_RPATH "\$ORIGIN/${_tavix_bin_to_lib}")
  install(TARGETS tavix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

  # The README, which the man page points to, and the documents it names for
  # the tool's output and profiles.
  set(TAVIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tavix)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/fields.md
    ${CMAKE_SOURCE_DIR}/docs/environment.json DESTINATION ${TAVIX_DOC_DIR} COMPONENT tool)
  install(FILES ${CMAKE_SOURCE_DIR}/sim/profiles/README.md DESTINATION ${TAVIX_DOC_DIR} RENAME profiles.md
    COMPONENT tool)
  if(NOT TAVIX_DEBIAN_DOCS)
    # A Debian package carries them as copyright and changelog.gz instead.
    install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION ${TAVIX_DOC_DIR}
      COMPONENT tool)
  endif()

  # tavix serve's systemd unit, where the tool has serve: installed, not
  # enabled (no maintainer script enables it; the README says how).
  get_target_property(_tavix_definitions tavix COMPILE_DEFINITIONS)
  if("TAVIX_SERVE=1" IN_LIST _tavix_definitions)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/tavix-serve.service DESTINATION lib/systemd/system COMPONENT tool)
  endif()

  # The dissector (written by the build from the protocol's description),
  # where Wireshark and tshark load Lua plugins from by themselves: their
  # global Lua plugin folder.
  set(TAVIX_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
  install(FILES ${TAVIX_LUA_SCRIPT} DESTINATION ${TAVIX_PLUGIN_DIR} COMPONENT tool)

  # Written from the tool's own help (its command table and options) by
  # running the built tool, so they cannot drift from --help.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND AND NOT CMAKE_CROSSCOMPILING AND NOT TAVIX_SANITIZE)
    set(TAVIX_MAN_PAGE ${CMAKE_BINARY_DIR}/share/man/man1/tavix.1)
    set(TAVIX_COMPLETION ${CMAKE_BINARY_DIR}/share/bash-completion/completions/tavix)
    add_custom_command(OUTPUT ${TAVIX_MAN_PAGE} ${TAVIX_MAN_PAGE}.gz ${TAVIX_COMPLETION}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tavix/manual.py $<TARGET_FILE:tavix>
              ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
              ${TAVIX_MAN_PAGE} ${TAVIX_COMPLETION}
              ${CMAKE_INSTALL_PREFIX}/${TAVIX_DOC_DIR} ${CMAKE_INSTALL_PREFIX}/${TAVIX_PLUGIN_DIR}
      COMMAND gzip -9nkf ${TAVIX_MAN_PAGE}
      DEPENDS tavix ${CMAKE_SOURCE_DIR}/tools/tavix/manual.py ${CMAKE_SOURCE_DIR}/docs/environment.json
      COMMENT "Man page and bash completion of tavix from its help"
      VERBATIM)
    add_custom_target(tavix_manual ALL DEPENDS ${TAVIX_MAN_PAGE} ${TAVIX_COMPLETION})
    install(FILES ${TAVIX_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    install(FILES ${TAVIX_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      COMPONENT tool)
  endif()
endif()

# ---- The simulated instrument -----------------------------------------------
if(TARGET tavixsim_core)
  set(_tavix_sim_targets tavixsim_core)
  foreach(target tavixsim_winusb tavixsim_setupapi tavixsim_user32)
    if(TARGET ${target})
      list(APPEND _tavix_sim_targets ${target})
    endif()
  endforeach()
  install(TARGETS ${_tavix_sim_targets}
    LIBRARY DESTINATION ${TAVIX_PRIVATE_LIBDIR}/sim COMPONENT sim NAMELINK_SKIP)
  file(GLOB _tavix_profiles ${CMAKE_SOURCE_DIR}/sim/profiles/*.json)
  install(FILES ${_tavix_profiles} DESTINATION ${CMAKE_INSTALL_DATADIR}/tavixconnect/profiles COMPONENT sim)
  if(TAVIX_DEBIAN_DOCS)
    # The stand-ins only forward to the simulator's core and call nothing of
    # the C library themselves.
    set(_tavix_overrides ${CMAKE_BINARY_DIR}/package/lintian/tavixconnect-sim)
    file(WRITE ${_tavix_overrides} "")
    foreach(target ${_tavix_sim_targets})
      if(NOT target STREQUAL "tavixsim_core")
        get_target_property(_name ${target} OUTPUT_NAME)
        file(APPEND ${_tavix_overrides}
          "tavixconnect-sim: library-not-linked-against-libc [usr/${TAVIX_PRIVATE_LIBDIR}/sim/${_name}]\n")
      endif()
    endforeach()
    install(FILES ${_tavix_overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT sim)
  endif()
endif()

# ---- Debian packages --------------------------------------------------------
# One package per group of components:
#   libtavixconnect0      runtime, libusb, udev
#   libtavixconnect-dev   dev
#   tavix                 tool
#   tavixconnect-sim      sim
set(TAVIX_DEB_RUNTIME libtavixconnect${PROJECT_VERSION_MAJOR})
set(TAVIX_DEB_NAMES RUNTIME ${TAVIX_DEB_RUNTIME} DEV libtavixconnect-dev TOOL tavix SIM tavixconnect-sim)
if(TAVIX_DEBIAN_DOCS)
  # /usr/share/doc/<package>/copyright and changelog.gz (a native package's), as
  # Debian asks.
  string(TIMESTAMP _tavix_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(_tavix_doc_dir ${CMAKE_BINARY_DIR}/package/doc)
  foreach(group RUNTIME DEV TOOL SIM)
    list(FIND TAVIX_DEB_NAMES ${group} _index)
    math(EXPR _index "${_index} + 1")
    list(GET TAVIX_DEB_NAMES ${_index} _package)
    string(TOLOWER ${group} _component)
    file(MAKE_DIRECTORY ${_tavix_doc_dir}/${_package})
    file(WRITE ${_tavix_doc_dir}/${_package}/changelog
      "${_package} (${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}) unstable; urgency=medium\n\n"
      "  * Packaged from the source tree; see CHANGELOG.md.\n\n"
      " -- The TAVIXConnect developers <tavixconnect@example.org>  ${_tavix_date}\n")
    execute_process(COMMAND gzip -9nf ${_tavix_doc_dir}/${_package}/changelog)
    configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${_tavix_doc_dir}/${_package}/copyright COPYONLY)
    install(FILES ${_tavix_doc_dir}/${_package}/copyright ${_tavix_doc_dir}/${_package}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
  endforeach()
endif()

set(CPACK_PACKAGE_NAME tavixconnect)
set(CPACK_PACKAGE_VENDOR "The TAVIXConnect developers")
set(CPACK_PACKAGE_CONTACT "The TAVIXConnect developers <tavixconnect@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/bin/libusb)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(_tavix_exact "(= ${CPACK_PACKAGE_VERSION})")
foreach(component runtime libusb udev)
  set(CPACK_COMPONENT_${component}_GROUP runtime)
  string(TOUPPER ${component} _upper)
  set(CPACK_COMPONENT_${_upper}_GROUP runtime)
endforeach()
set(CPACK_COMPONENT_DEV_GROUP dev)
set(CPACK_COMPONENT_TOOL_GROUP tool)
set(CPACK_COMPONENT_SIM_GROUP sim)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TAVIX_DEB_RUNTIME})
# The shared library's shlibs entry and the ldconfig trigger (no maintainer scripts).
set(CPACK_ADD_LDCONFIG_CALL 0)
set(_tavix_control ${CMAKE_BINARY_DIR}/package/control)
file(MAKE_DIRECTORY ${_tavix_control})
file(WRITE ${_tavix_control}/shlibs
  "libTAVIXConnect ${PROJECT_VERSION_MAJOR} ${TAVIX_DEB_RUNTIME} (>= ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})\n")
file(WRITE ${_tavix_control}/triggers "activate-noawait ldconfig\n")
# The maintainer scripts only let a running udev read the rule again (ldconfig
# runs from the trigger).
foreach(script postinst postrm)
  set(_when configure)
  if(script STREQUAL "postrm")
    set(_when remove)
  endif()
  file(WRITE ${_tavix_control}/${script} "#!/bin/sh\nset -e\n"
    "if [ \"$1\" = \"${_when}\" ] && [ -d /run/udev ] && command -v udevadm >/dev/null 2>&1; then\n"
    "    udevadm control --reload-rules || true\nfi\n")
  file(CHMOD ${_tavix_control}/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_tavix_control}/shlibs ${_tavix_control}/triggers
  ${_tavix_control}/postinst ${_tavix_control}/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "TAVIXConnect: host library for TAVIX USB instruments\nThe library applications use to find, connect to and drive TAVIX USB\ninstruments, with its backend for real instruments (libusb) and the udev\nrule that lets the user at the seat open them.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavixconnect-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TAVIX_DEB_RUNTIME} ${_tavix_exact}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "TAVIXConnect: development files\nThe header, the CMake package (find_package(TAVIXConnect)) and the\npkg-config file (tavixconnect) of the TAVIXConnect library.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tavix)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${TAVIX_DEB_RUNTIME} ${_tavix_exact}, passwd")
# The tool's package makes the system user its service's unit runs as
# (packaging/tavix-serve.service: tavix, in the group plugdev that the udev
# rule lets open instruments). The user stays when the package goes, as
# system users do: files it owned may remain.
set(_tavix_tool_control ${CMAKE_BINARY_DIR}/package/control-tool)
file(MAKE_DIRECTORY ${_tavix_tool_control})
file(WRITE ${_tavix_tool_control}/postinst "#!/bin/sh\nset -e\n"
  "if [ \"$1\" = configure ]; then\n"
  "    getent group plugdev >/dev/null || groupadd --system plugdev\n"
  "    if ! getent passwd tavix >/dev/null; then\n"
  "        useradd --system --user-group --groups plugdev --home-dir /var/lib/tavix --no-create-home \\\n"
  "            --shell /usr/sbin/nologin --comment 'TAVIX instruments service' tavix\n"
  "    fi\nfi\n")
file(CHMOD ${_tavix_tool_control}/postinst PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${_tavix_tool_control}/postinst)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "tavixconnect-sim")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "command-line tool for TAVIX USB instruments\nLists, queries and drives TAVIX instruments, records measurements and\nupdates their firmware; with --sim it drives the simulated instrument.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME tavixconnect-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "${TAVIX_DEB_RUNTIME} ${_tavix_exact}")
set(CPACK_DEBIAN_SIM_DESCRIPTION
  "TAVIXConnect: simulated instrument\nA simulated TAVIX instrument for the TAVIXConnect library, used only when\nasked for (TAVIX_SIM=1 or tavix --sim): for trying the library and\ntesting applications without hardware.")
include(CPack)
