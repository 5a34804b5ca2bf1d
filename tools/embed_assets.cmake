include_guard(GLOBAL)

# vrlq_embed_assets(<out-var> <dist-dir> <function-name>)
# Generates a C++ source defining vrlq::assets::<function-name>(), the asset table of every file below
# <dist-dir>, and stores its path in <out-var>. Add that source to a target of the calling folder.
# The source is regenerated when a file there changes, appears or goes (the last two re-run the configure
# step first).
function(vrlq_embed_assets out_var dist function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dist}/*")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp")
  # Rewritten only when the set of files changes, so a removed file also regenerates the table.
  set(file_list "${CMAKE_CURRENT_BINARY_DIR}/${function}.files")
  file(CONFIGURE OUTPUT ${file_list} CONTENT "${files}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND vrlq-embed-assets ${dist} ${output} ${function}
    DEPENDS vrlq-embed-assets ${file_list} ${files}
    COMMENT "Embedding the files of ${dist}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
