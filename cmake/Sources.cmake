# Sources are picked up by folder so that adding a module needs no build edit.
function(corvane_glob out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${files} PARENT_SCOPE)
endfunction()
