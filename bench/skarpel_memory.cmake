# bench-skarpel-memory: peak resident size of every skarpel action (see
# skarpel_memory.sh).  Meaningful only in a build without sanitizers.
add_custom_target(bench-skarpel-memory
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/skarpel_memory.sh ${CMAKE_BINARY_DIR}
  DEPENDS skarpel make-ipod-image
  USES_TERMINAL
  COMMENT "Peak memory of every skarpel action")
