# Install rules for the kit a host developer uses: the module where a host scans
# for filters, the stand-in kernel to link against, the host interface headers,
# the CMake package MacPaintFilter, macpaint-filter.pc, mpconv and its readers,
# the guide, the example and the licence. Every path below is relative to the prefix, so an
# installed tree still works after it is moved.
include(CMakePackageConfigHelpers)

set(MAC_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/macpaint-filter" CACHE STRING
    "Folder of the module mac.so / mac.dll, under the prefix")
set(MAC_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/macpaint-filter" CACHE STRING
    "Folder of the host interface headers, under the prefix")
set(MAC_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/MacPaintFilter" CACHE STRING
    "Folder of the CMake package MacPaintFilter, under the prefix")
set(MAC_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Folder of macpaint-filter.pc, under the prefix")
set(MAC_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/macpaint-filter" CACHE STRING
    "Folder of the guide, the example and the licence, under the prefix")

# The relative path from one installed folder to another, for run paths and the .pc.
function(mac_relative_path out from to)
  file(RELATIVE_PATH rel "/prefix/${from}" "/prefix/${to}")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# Who answers for the packages: the .deb's Maintainer and its changelog's signature.
set(MAC_MAINTAINER "MacPaint filter authors <macpaint-filter@example.org>")

# ---- The module, the kernel, the headers -------------------------------------

target_include_directories(host_interface INTERFACE $<INSTALL_INTERFACE:${MAC_INSTALL_INCLUDEDIR}>)
set_target_properties(host_interface PROPERTIES EXPORT_NAME host_interface)

if(WIN32)
  set(MAC_KRN_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  # krn.so is a stand-in with no versioned soname, so it is nobody else's
  # library: it lives beside the module, out of the loader's search path, and
  # the module, mpconv and hosts built with the .pc find it by run path.
  set(MAC_KRN_LIBDIR "${MAC_INSTALL_MODULEDIR}")
  set_target_properties(mac PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS host_interface krn EXPORT MacPaintFilterTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
        LIBRARY DESTINATION ${MAC_KRN_LIBDIR} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
install(TARGETS mac EXPORT MacPaintFilterTargets
        LIBRARY DESTINATION ${MAC_INSTALL_MODULEDIR} COMPONENT library)
if(WIN32)
  # The export table with its ordinals, for hosts that look entry points up by number.
  install(FILES ${PROJECT_SOURCE_DIR}/api/filters/mac/common/mac.def DESTINATION ${MAC_INSTALL_MODULEDIR}
          COMPONENT devel)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/host/filter_host.h ${PROJECT_SOURCE_DIR}/host/kernel/krn_stand_in.h
        DESTINATION ${MAC_INSTALL_INCLUDEDIR} COMPONENT devel)

# ---- The CMake package ---------------------------------------------------------

install(EXPORT MacPaintFilterTargets NAMESPACE MacPaintFilter:: DESTINATION ${MAC_INSTALL_CMAKEDIR}
        COMPONENT devel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MacPaintFilterConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MacPaintFilterConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install-package/MacPaintFilterConfig.cmake
                              INSTALL_DESTINATION ${MAC_INSTALL_CMAKEDIR}
                              PATH_VARS MAC_INSTALL_MODULEDIR)
install(FILES ${PROJECT_BINARY_DIR}/install-package/MacPaintFilterConfig.cmake
              ${PROJECT_BINARY_DIR}/MacPaintFilterConfigVersion.cmake
        DESTINATION ${MAC_INSTALL_CMAKEDIR} COMPONENT devel)

# The same package for the build tree (MacPaintFilter_DIR=<build folder>), its
# module where the build puts it.
export(EXPORT MacPaintFilterTargets NAMESPACE MacPaintFilter::
       FILE ${PROJECT_BINARY_DIR}/MacPaintFilterTargets.cmake)
function(mac_build_tree_package)
  file(RELATIVE_PATH MAC_INSTALL_MODULEDIR ${PROJECT_BINARY_DIR} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MacPaintFilterConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/MacPaintFilterConfig.cmake
                                INSTALL_DESTINATION . INSTALL_PREFIX ${PROJECT_BINARY_DIR}
                                PATH_VARS MAC_INSTALL_MODULEDIR)
endfunction()
mac_build_tree_package()

# ---- pkg-config -----------------------------------------------------------------

# prefix is found from the .pc's own folder (${pcfiledir}), so the file moves with the tree.
mac_relative_path(MAC_PC_PREFIX "${MAC_INSTALL_PKGCONFIGDIR}" ".")
foreach(dir LIBDIR MODULEDIR INCLUDEDIR)
  if(dir STREQUAL LIBDIR)
    set(path "${MAC_KRN_LIBDIR}")
  else()
    set(path "${MAC_INSTALL_${dir}}")
  endif()
  if(IS_ABSOLUTE "${path}")
    set(MAC_PC_${dir} "${path}")
  else()
    set(MAC_PC_${dir} "\${prefix}/${path}")
  endif()
endforeach()
if(WIN32)
  set(MAC_PC_KRN_LIBS "-lkrn")
else()
  # krn.so has no "lib" prefix: a host program is linked with it by file name,
  # and finds it at run time in its private folder.
  set(MAC_PC_KRN_LIBS "-Wl,-rpath,\${libdir} -l:krn.so")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/macpaint-filter.pc.in ${PROJECT_BINARY_DIR}/macpaint-filter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/macpaint-filter.pc DESTINATION ${MAC_INSTALL_PKGCONFIGDIR} COMPONENT devel)

# ---- mpconv, natively ------------------------------------------------------------

if(TARGET mpconv)
  mac_relative_path(bin_to_module "${CMAKE_INSTALL_BINDIR}" "${MAC_INSTALL_MODULEDIR}")
  # The build tree's mpconv is the installed one (no relinking): krn beside it
  # in the build tree, beside the module once installed.
  set_target_properties(mpconv PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${bin_to_module}")
  # Where the installed mpconv finds the module, relative to its own folder.
  target_compile_definitions(mpconv PRIVATE MPCONV_MODULE_DIR="${bin_to_module}")
  install(TARGETS mpconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT converter)
  # Its readers, a module a format, loaded from readers/ in the same private folder.
  get_property(mpconv_reader_modules GLOBAL PROPERTY MPCONV_READER_MODULES)
  install(TARGETS ${mpconv_reader_modules} LIBRARY DESTINATION ${MAC_INSTALL_MODULEDIR}/readers COMPONENT converter)
  # The man page, generated from docs/mpconv.1.md by scripts/man and committed;
  # installed compressed, as man pages are (gzip -n: no name or time inside).
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/mpconv.1.gz
                     COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/mpconv.1 > ${PROJECT_BINARY_DIR}/mpconv.1.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/mpconv.1 VERBATIM)
  add_custom_target(mpconv_man ALL DEPENDS ${PROJECT_BINARY_DIR}/mpconv.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/mpconv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT converter)
endif()

# ---- The host library's C face ---------------------------------------------------------

if(TARGET macpaint_host_c)
  # Beside the module and the kernel, which it finds from its own folder.
  set_target_properties(macpaint_host_c PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS macpaint_host_c LIBRARY DESTINATION ${MAC_INSTALL_MODULEDIR} COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/hostlib/c/macpaint_host_c.h DESTINATION ${MAC_INSTALL_INCLUDEDIR}
          COMPONENT devel)
endif()

# ---- The guide, the example, the licence --------------------------------------------

install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${MAC_INSTALL_DOCDIR} COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host/host.c ${PROJECT_SOURCE_DIR}/examples/host/CMakeLists.txt
        DESTINATION ${MAC_INSTALL_DOCDIR}/examples/host COMPONENT doc)
if(WIN32)
  # The SDK's own README: which file goes where in a host.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sdk-readme.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT doc)
else()
  # Debian's copyright file, in its machine-readable form.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${MAC_INSTALL_DOCDIR} COMPONENT doc)
  # The changes, as Debian keeps them for a package of its own making.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                     COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(mac_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${MAC_INSTALL_DOCDIR} COMPONENT doc)
endif()
