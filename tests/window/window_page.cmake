include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/tools/embed_assets.cmake)

# vrlq_window_page(<target> <page-dir>)
# A test build of the real window that serves the files of <page-dir> in place of the program's page
# and adds the commands a test page needs to report back (tests/window/harness.cpp).
function(vrlq_window_page target dir)
  string(MAKE_C_IDENTIFIER "${target}_table" table_fn)
  vrlq_embed_assets(table_src ${dir} ${table_fn})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/tests/window/harness.cpp ${table_src})
  target_compile_definitions(${target} PRIVATE VRLQ_PAGE_TABLE=${table_fn})
  target_link_libraries(${target} PRIVATE vrlq_shell vrlq_asset_lookup)
endfunction()
