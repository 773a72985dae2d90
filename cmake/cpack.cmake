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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MacPaint format filter module for imaging hosts, with its host kit")
set(CPACK_PACKAGE_DESCRIPTION "A format filter module that reads and writes MacPaint pictures, for imaging
hosts that load filter modules: the module, the host interface headers, a
stand-in host kernel to link a host against, a host developer's guide, an
example host in C, and mpconv, which converts MacPaint pictures to PNG or PBM,
and PNG, JPEG, GIF, WebP, TIFF and PBM/PGM/PPM/PAM pictures to MacPaint.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME "macpaint-filter-sdk-${PROJECT_VERSION}-win32")
else()
  set(CPACK_PACKAGE_FILE_NAME "macpaint-filter-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Debian: a package per group of components, each one's dependencies computed
# from the libraries its programs and libraries link. macpaint-filter holds the
# module, the kernel, the kit and mpconv; each host's plug-in has a package of
# its own that depends on it. (The .tar.gz keeps the whole install tree.)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
foreach(component LIBRARY DEVEL CONVERTER DOC)
  set(CPACK_COMPONENT_${component}_GROUP filter)
endforeach()
set(CPACK_DEBIAN_FILTER_PACKAGE_NAME macpaint-filter)
set(CPACK_DEBIAN_FILTER_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
# Each Debian package's description opens with its own synopsis, so CPack is
# kept from putting the project's in front of them.
file(WRITE ${PROJECT_BINARY_DIR}/cpack-options.cmake
     "if(CPACK_GENERATOR STREQUAL \"DEB\")\n  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"\")\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-options.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MAC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# krn.so is macpaint-filter's own: dpkg-shlibdeps finds it in that package's
# tree, and for a plug-in's package, which depends on macpaint-filter by name,
# in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${MAC_INSTALL_MODULEDIR} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# The gdk-pixbuf loader, its thumbnailer entry and the MIME type.
if(TARGET pixbufloader-macpaint)
  set(CPACK_DEBIAN_PIXBUF_PACKAGE_NAME macpaint-pixbuf-loader)
  set(CPACK_DEBIAN_PIXBUF_PACKAGE_SOURCE macpaint-filter)
  set(CPACK_DEBIAN_PIXBUF_PACKAGE_DEPENDS "macpaint-filter (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PIXBUF_DESCRIPTION "MacPaint pictures in GNOME's viewers and file managers
A gdk-pixbuf loader for MacPaint pictures (*.mac, *.pnt, *.pntg, MacBinary or
plain), built on the MacPaint filter module: viewers built on gdk-pixbuf open
them, and show what can be read of a damaged file; gdk-pixbuf-thumbnailer makes
their thumbnails; and shared-mime-info gives them the type image/x-macpaint by
suffix and content. Pictures save as MacPaint, dithered.")
endif()

# The Qt 6 image plug-in.
if(TARGET qmacpaint)
  set(CPACK_DEBIAN_QT_PACKAGE_NAME qt6-image-formats-plugin-macpaint)
  set(CPACK_DEBIAN_QT_PACKAGE_SOURCE macpaint-filter)
  set(CPACK_DEBIAN_QT_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_QT_PACKAGE_DEPENDS "macpaint-filter (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_QT_DESCRIPTION "Qt 6 image plug-in for MacPaint pictures
Lets every Qt 6 program read and write MacPaint pictures through QImageReader
and QImageWriter (formats macpaint, mac, pntg and pnt, MIME type
image/x-macpaint), by the MacPaint filter module. Files are recognised by
their content as well as their name. A damaged file is read as far as it can
be, and the picture's text recovered says how.")
endif()

# The Pillow plug-in: Python alone, over the C face in macpaint-filter.
if(TARGET pillow_macpaint)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_NAME python3-pillow-macpaint)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_SOURCE macpaint-filter)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PILLOW_PACKAGE_DEPENDS "macpaint-filter (= ${PROJECT_VERSION}), python3-pil, python3:any")
  set(CPACK_DEBIAN_PILLOW_DESCRIPTION "Pillow plug-in for MacPaint pictures
Importing pillow_macpaint registers the format MACPAINT with the Python
Imaging Library (Pillow), for Image.open and Image.save, by the MacPaint filter
module. A damaged file is read as far as it can be when
ImageFile.LOAD_TRUNCATED_IMAGES is set, and the picture's info says how.")
  # Byte-compiled on install and cleaned on removal, as Debian's Python packages are.
  foreach(script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/python3-pillow-macpaint.${script}.in
                   ${PROJECT_BINARY_DIR}/pillow-control/${script} @ONLY)
    list(APPEND CPACK_DEBIAN_PILLOW_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/pillow-control/${script})
  endforeach()
  set(CPACK_DEBIAN_PILLOW_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
