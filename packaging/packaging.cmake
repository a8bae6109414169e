# The defaults file beside the executable, the install rules and the Debian package.
#
# config.json is generated next to vexo in every build tree, so a fresh build runs without the
# defaults' fallback warning. The package's update host and key are build settings; left empty,
# self-update is off.
set(VEXO_UPDATE_URL "" CACHE STRING "update service URL ending in /check/, written to config.json")
set(VEXO_UPDATE_PUBLIC_KEY_FILE "" CACHE FILEPATH "PEM Ed25519 public key written to config.json")

function(vexo_json_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(_key "")
if(VEXO_UPDATE_PUBLIC_KEY_FILE)
  file(READ "${VEXO_UPDATE_PUBLIC_KEY_FILE}" _key)
endif()
vexo_json_escape(VEXO_UPDATE_URL_JSON "${VEXO_UPDATE_URL}")
vexo_json_escape(VEXO_UPDATE_PUBLIC_KEY_JSON "${_key}")
# vexo is built at the top of the build tree unless an output folder is set.
set(_bin_dir ${CMAKE_BINARY_DIR})
if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(_bin_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/config.json.in ${_bin_dir}/config.json @ONLY)

# Installed as a package lays it out: the program and its defaults in /opt/vexo, the command on
# the PATH, the service unit. DESTDIR moves it all (cmake --install, cpack).
install(TARGETS vexo RUNTIME DESTINATION /opt/vexo)
install(FILES ${_bin_dir}/config.json DESTINATION /opt/vexo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vexo.service DESTINATION /lib/systemd/system)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK /opt/vexo/vexo ${CMAKE_BINARY_DIR}/packaging/vexo SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vexo DESTINATION /usr/bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexo)
set(CPACK_PACKAGE_VENDOR vexo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vexo maintainers <vexo@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vexo backup agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Backs up files, Proxmox virtual machines and LVM volumes to a backup server; the vexo service runs the scheduled backups.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Absolute destinations: staged under DESTDIR, never written to this machine's /opt.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
include(CPack)
