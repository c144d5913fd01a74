# velmora_embed(target  name dir prefix  [name dir prefix ...])
# Compiles every file below each dir into the binary: one generated assembly file per tree
# (.incbin per file) plus an index table that src/base/embedded_tree.h reads. Nothing is
# copied through the C++ compiler, so large trees cost no compile time.
function(velmora_embed target)
  set(args ${ARGN})
  set(outputs)
  while(args)
    list(POP_FRONT args name dir prefix)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(SORT files)
    set(list_file ${CMAKE_BINARY_DIR}/embed/${name}.files)
    string(REPLACE ";" "\n" listing "${files}")
    file(WRITE ${list_file}.new "${listing}\n")
    file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
    set(out ${CMAKE_BINARY_DIR}/embed/${name}.S)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DDIR=${dir} -DPREFIX=${prefix}
              -DLIST=${list_file} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake
      DEPENDS ${files} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake
      COMMENT "Embedding ${prefix}"
      VERBATIM)
    list(APPEND outputs ${out})
  endwhile()
  add_library(${target} STATIC ${outputs})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
