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

# Debian: one package with every component, its dependencies computed from the
# libraries mpconv, krn.so and mac.so link.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MAC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# krn.so is the package's own: dpkg-shlibdeps finds it in the package's tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${MAC_INSTALL_MODULEDIR})

include(CPack)
