# The page's files compiled into the program: ui/dist once the page has been built, else a stand-in page
# that says so. Checked on every build, so a page built later is picked up.
include(${PROJECT_SOURCE_DIR}/tools/embed_assets.cmake)

add_library(vrlq_asset_lookup STATIC asset_table.cpp)
target_link_libraries(vrlq_asset_lookup PUBLIC vrlq_core PkgConfig::BROTLI)

file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/ui/dist/*")
if(page_files)
  set(page_dist ${PROJECT_SOURCE_DIR}/ui/dist)
else()
  set(page_dist ${CMAKE_CURRENT_SOURCE_DIR}/fallback_dist)
endif()
vrlq_embed_assets(page_table ${page_dist} embedded_table)
add_library(vrlq_assets STATIC assets.cpp ${page_table})
target_link_libraries(vrlq_assets PUBLIC vrlq_asset_lookup)
# Tests compare the table with the folder it was built from.
set_target_properties(vrlq_assets PROPERTIES VRLQ_PAGE_DIST ${page_dist})
