# embed_files(<target> <symbol> <file> [<symbol> <file> ...]): compiles each
# file's bytes into <target> as `bc::carried::<symbol>`, a std::string_view.
function(embed_files target)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args symbol file)
    get_filename_component(abs "${file}" ABSOLUTE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/carried/${symbol}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS "${abs}" ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      COMMENT "Carrying ${file}"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
  endwhile()
endfunction()
