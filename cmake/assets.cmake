# The embedded asset table: a host tool of ours packs ui/dist into a generated source, again whenever a file
# there changes, is added or goes away.
add_executable(varnelo_asset_pack ${CMAKE_SOURCE_DIR}/tools/asset_pack.cpp)
target_include_directories(varnelo_asset_pack PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(varnelo_asset_pack PRIVATE PkgConfig::BROTLI)

set(VARNELO_ASSET_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
file(GLOB_RECURSE VARNELO_ASSET_FILES CONFIGURE_DEPENDS ${VARNELO_ASSET_DIST}/*)
set(VARNELO_ASSET_SOURCE ${CMAKE_BINARY_DIR}/generated/asset_table_data.cpp)
add_custom_command(
  OUTPUT ${VARNELO_ASSET_SOURCE}
  COMMAND varnelo_asset_pack ${VARNELO_ASSET_DIST} ${VARNELO_ASSET_SOURCE}
  DEPENDS varnelo_asset_pack ${VARNELO_ASSET_FILES}
  COMMENT "Packing the web front end into the asset table"
  VERBATIM)
