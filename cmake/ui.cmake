# The web pages: built with esbuild into ${VELMORA_UI_DIR} (the folder the desktop layer embeds) whenever their
# sources, their packages or the build script change.
find_program(VELMORA_NODE node REQUIRED)
set(VELMORA_UI_DIR ${CMAKE_BINARY_DIR}/ui)
file(GLOB_RECURSE velmora_ui_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/src/*)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui.stamp
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/install-ui-deps
  COMMAND ${VELMORA_NODE} ${PROJECT_SOURCE_DIR}/ui/build.mjs --out ${VELMORA_UI_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui.stamp
  DEPENDS ${velmora_ui_sources} ${PROJECT_SOURCE_DIR}/ui/build.mjs ${PROJECT_SOURCE_DIR}/ui/package-lock.json
          ${PROJECT_SOURCE_DIR}/src/shell/config.hpp
  COMMENT "Building the web pages"
  VERBATIM)
add_custom_target(ui_pages ALL DEPENDS ${CMAKE_BINARY_DIR}/ui.stamp)
