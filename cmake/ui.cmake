# The web pages: built with esbuild into ${VELMORA_UI_DIR} (the folder the desktop layer embeds) whenever their
# sources, their packages or the build script change. Without node they cannot be built: VELMORA_UI_PAGES stays
# off and the windows get the placeholder pages.
find_program(VELMORA_NODE node)
set(VELMORA_UI_DIR ${CMAKE_BINARY_DIR}/ui)
set(VELMORA_UI_STAMP ${CMAKE_BINARY_DIR}/ui.stamp)
if(NOT VELMORA_NODE)
  message(WARNING "node not found: the windows get placeholder pages (scripts/install-deps installs node)")
  set(VELMORA_UI_PAGES OFF)
  return()
endif()
set(VELMORA_UI_PAGES ON)
file(GLOB_RECURSE velmora_ui_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/src/*)
# The start page is an output too, so that a build folder emptied by hand is built again.
add_custom_command(
  OUTPUT ${VELMORA_UI_STAMP} ${VELMORA_UI_DIR}/index.html
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/install-ui-deps
  COMMAND ${VELMORA_NODE} ${PROJECT_SOURCE_DIR}/ui/build.mjs --out ${VELMORA_UI_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_UI_STAMP}
  DEPENDS ${velmora_ui_sources} ${PROJECT_SOURCE_DIR}/ui/build.mjs ${PROJECT_SOURCE_DIR}/ui/package-lock.json
          ${PROJECT_SOURCE_DIR}/src/shell/config.hpp
  COMMENT "Building the web pages"
  VERBATIM)
add_custom_target(ui_pages ALL DEPENDS ${VELMORA_UI_STAMP})
