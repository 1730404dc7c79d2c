# Included by sim/CMakeLists.txt: compiles the board page's files
# (sim/web/assets/*) into the model as a table of bytes (web_assets()), and
# links the web server's library. Edit the page, rebuild, and the program
# serves the new files.
set(NERK_WEB_ASSET_DIR ${CMAKE_CURRENT_LIST_DIR}/assets)
file(GLOB NERK_WEB_ASSET_FILES CONFIGURE_DEPENDS ${NERK_WEB_ASSET_DIR}/*)
set(NERK_WEB_ASSET_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${NERK_WEB_ASSET_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${NERK_WEB_ASSET_DIR} -DOUT=${NERK_WEB_ASSET_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS ${NERK_WEB_ASSET_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Embedding the board page")
target_sources(nerk_web PRIVATE ${NERK_WEB_ASSET_SOURCE})

pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(nerk_web PUBLIC PkgConfig::CPP_HTTPLIB)
