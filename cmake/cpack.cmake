# Packages, made by scripts/package: natively a .tar.gz of the install tree and
# a .deb; from the win32 preset the Windows SDK as a ZIP.
if(WIN32)
  set(MAC_CPACK_GENERATORS "ZIP")
else()
  set(MAC_CPACK_GENERATORS "TGZ;DEB")
endif()
set(CPACK_GENERATOR "${MAC_CPACK_GENERATORS}" CACHE STRING "Package generators cpack runs by default")

set(CPACK_PACKAGE_NAME macpaint-filter)
set(CPACK_PACKAGE_VENDOR "the MacPaint filter authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(MAC_PACKAGE_SUMMARY "MacPaint format filter module for imaging hosts, with its host kit")
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${MAC_PACKAGE_SUMMARY}")
endif()
set(CPACK_PACKAGE_DESCRIPTION "A format filter module that reads and writes MacPaint pictures, for imaging
hosts that load filter modules: the module, the host interface headers, a
stand-in host kernel to link a host against, a host developer's guide, an
example host in C, and mpconv, a converter between MacPaint and PNG or PBM.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME "macpaint-filter-sdk-${PROJECT_VERSION}-win32")
else()
  set(CPACK_PACKAGE_FILE_NAME "macpaint-filter-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Debian: one package for the module and its kit, and one a host for its
# plug-in, so that a desktop with one host pulls in no other host's libraries.
# Dependencies are computed from the libraries mpconv, krn.so, mac.so and the
# plug-ins link; a plug-in's package depends on the module's at this version.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL library devel converter doc)
foreach(component LIBRARY DEVEL CONVERTER DOC)
  set(CPACK_COMPONENT_${component}_GROUP filter)
endforeach()
set(CPACK_DEBIAN_FILTER_PACKAGE_NAME macpaint-filter)
# Each package's description begins with its own synopsis, which is why the
# project sets no CPACK_PACKAGE_DESCRIPTION_SUMMARY for them: CPackDeb would put
# it before every component's.
set(CPACK_DEBIAN_FILTER_DESCRIPTION "${MAC_PACKAGE_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
if(TARGET qmacpaint)
  list(APPEND CPACK_COMPONENTS_ALL qt_plugin)
  set(CPACK_COMPONENT_QT_PLUGIN_GROUP qt)
  set(CPACK_DEBIAN_QT_PACKAGE_NAME qt6-image-formats-plugin-macpaint)
  set(CPACK_DEBIAN_QT_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_QT_PACKAGE_DEPENDS "macpaint-filter (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_QT_DESCRIPTION "Qt 6 image plug-in for MacPaint pictures
Lets every Qt 6 program read and write MacPaint pictures through QImageReader
and QImageWriter (formats macpaint, mac, pntg and pnt, MIME type
image/x-macpaint), by the MacPaint filter module. Files are recognised by
their content as well as their name. A damaged file is read as far as it can
be, and the picture's text recovered says how.")
endif()
if(TARGET pillow_macpaint)
  list(APPEND CPACK_COMPONENTS_ALL pillow_plugin)
  set(CPACK_COMPONENT_PILLOW_PLUGIN_GROUP pillow)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_NAME python3-pillow-macpaint)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_DEPENDS "macpaint-filter (= ${PROJECT_VERSION}), python3-pil, python3:any")
  set(CPACK_DEBIAN_PILLOW_DESCRIPTION "Pillow plug-in for MacPaint pictures
Importing pillow_macpaint registers the format MACPAINT with the Python
Imaging Library (Pillow), for Image.open and Image.save, by the MacPaint filter
module. A damaged file is read as far as it can be when
ImageFile.LOAD_TRUNCATED_IMAGES is set, and the picture's info says how.")
  # Byte-compiled on install and cleaned on removal, as Debian's Python packages are.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/python3-pillow-macpaint.postinst.in ${PROJECT_BINARY_DIR}/pillow-control/postinst @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/python3-pillow-macpaint.prerm.in ${PROJECT_BINARY_DIR}/pillow-control/prerm @ONLY)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/pillow-control/postinst
                                                ${PROJECT_BINARY_DIR}/pillow-control/prerm)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MAC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# krn.so is the package's own: dpkg-shlibdeps finds it in the package's tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${MAC_INSTALL_MODULEDIR})

include(CPack)
