# `make install` (cmake --install): the launcher per user, under ~/.local by
# default. The installed tree "<prefix>/lib/velmora-launcher" holds the program,
# the icon decoder it starts (velmora-icon-decoder, found beside it) and its
# marker (an update package is a signed .tar.zst of that tree);
# "<prefix>/bin/velmora-launcher" links to the program; the Desktop Entry puts
# it in the applications menu, with its icon in the hicolor theme.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix" FORCE)
endif()

# The application identifier: the platform's domain with its labels reversed, then "launcher".
string(REPLACE "." ";" velmora_domain_labels "${VELMORA_DOMAIN}")
list(REVERSE velmora_domain_labels)
list(JOIN velmora_domain_labels "." VELMORA_APP_ID)
set(VELMORA_APP_ID "${VELMORA_APP_ID}.launcher")

set(velmora_icons)
foreach(size 48 128 256)  # drawn by velmora-icon-png (CMakeLists.txt)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}.png)
  list(APPEND velmora_icons ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${VELMORA_APP_ID}.png)
endforeach()
add_custom_target(velmora-icons ALL DEPENDS ${velmora_icons})

set(velmora_tree lib/velmora-launcher)
# The marker is written by the installation only (install_entry.cmake): a
# marker beside the built program would make its build folder pass for an
# installed tree. Earlier configurations left one there.
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/velmora-launcher.installed)
install(TARGETS velmora-launcher RUNTIME DESTINATION ${velmora_tree})
# The icon decoder goes beside it (its rule is in src/favicon, where the target
# is declared: src/ adds app first).
configure_file(${dir}/install_entry.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/install_entry.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/install_entry.cmake)
