# A VERSIONINFO resource for a Windows DLL, from cmake/version.rc.in and the
# project's version: what Explorer, installers and hosts read as its version.
function(mac_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(MAC_RC_DESCRIPTION "${description}")
  set(MAC_RC_INTERNAL_NAME "${target}")
  set(MAC_RC_FILE_NAME "${target}.dll")
  set(MAC_RC_VERSION_NUMBERS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
