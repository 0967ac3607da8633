# Writes OUTPUT from TEMPLATE with each file of the page in PAGE_DIR as a
# C++ string literal of its exact bytes. Run by the build:
#   cmake -DPAGE_DIR=... -DTEMPLATE=... -DOUTPUT=... -P EmbedPage.cmake

# Sets out to a literal of file's bytes: every byte a \x escape, 32 bytes a
# line, so that no byte of the file can end or bend the literal.
function(page_literal file out)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" length)
  set(literal "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 64 piece)
    string(REGEX REPLACE "(..)" "\\\\x\\1" piece "${piece}")
    string(APPEND literal "    \"${piece}\"\n")
    math(EXPR at "${at} + 64")
  endwhile()
  # An empty file is an empty literal; the suffix makes the view keep any
  # NUL byte inside.
  if(literal STREQUAL "")
    set(literal "    \"\"\n")
  endif()
  string(STRIP "${literal}" literal)
  set(${out} "${literal}sv" PARENT_SCOPE)
endfunction()

page_literal("${PAGE_DIR}/index.html" INDEX_HTML)
page_literal("${PAGE_DIR}/chat.js" CHAT_JS)
page_literal("${PAGE_DIR}/chat.css" CHAT_CSS)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
