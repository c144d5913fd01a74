# Writes an assembly file that embeds the files listed in LIST (all below DIR) and an index
# table `velmora_embed_<NAME>` of {path, path size, data, data size, etag, etag size}
# entries, terminated by `velmora_embed_<NAME>_count`.
file(STRINGS ${LIST} files)
set(body "")
set(table "")
set(count 0)
foreach(f IN LISTS files)
  if(f STREQUAL "")
    continue()
  endif()
  file(RELATIVE_PATH rel ${DIR} ${f})
  file(SHA256 ${f} hash)
  string(SUBSTRING ${hash} 0 32 etag)
  string(LENGTH "${rel}" rel_len)
  string(REPLACE "\\" "\\\\" f_esc "${f}")
  string(REPLACE "\"" "\\\"" f_esc "${f_esc}")
  string(REPLACE "\\" "\\\\" rel_esc "${rel}")
  string(REPLACE "\"" "\\\"" rel_esc "${rel_esc}")
  string(APPEND body
    "  .section .rodata.velmora_${NAME},\"a\"\n"
    "  .balign 16\n"
    ".Ldata${count}:\n  .incbin \"${f_esc}\"\n.Ldata${count}_end:\n  .byte 0\n"
    ".Lpath${count}:\n  .ascii \"${rel_esc}\"\n  .byte 0\n"
    ".Letag${count}:\n  .ascii \"\\\"${etag}\\\"\"\n  .byte 0\n")
  string(APPEND table
    "  .quad .Lpath${count}, ${rel_len}, .Ldata${count}, .Ldata${count}_end - .Ldata${count}, .Letag${count}, 34\n")
  math(EXPR count "${count} + 1")
endforeach()
set(out
  "/* generated from ${PREFIX}; do not edit */\n"
  "${body}"
  "  .section .data.rel.ro.velmora_${NAME},\"aw\"\n"
  "  .balign 8\n"
  "  .globl velmora_embed_${NAME}\n"
  "velmora_embed_${NAME}:\n"
  "${table}"
  "  .quad 0, 0, 0, 0, 0, 0\n"
  "  .globl velmora_embed_${NAME}_count\n"
  "velmora_embed_${NAME}_count:\n"
  "  .quad ${count}\n"
  "  .section .note.GNU-stack,\"\",@progbits\n")
string(JOIN "" text ${out})
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
