# Checks the dynamic symbols of LIBRARY: every content export is defined, and
# no defined symbol but trellis_* and release* is visible.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(expected
  releaseString releaseStringArray releaseFileInfo releaseFileInfoArray
  trellis_configure trellis_getOverallSize
  trellis_addFile trellis_addFiles
  trellis_getContentFileInfo trellis_listAllContentFilesMatching trellis_isContentFileMatching
  trellis_getAllLabels trellis_getLabels trellis_getSelectedLabelsFor
  trellis_addLabel trellis_removeLabel trellis_setLabels trellis_setFilesLabels
  trellis_createLabel trellis_createLabels trellis_deleteLabel trellis_moveLabel trellis_renameLabel
  trellis_renameFile trellis_redateFiles)
string(REPLACE "\n" ";" lines "${symbols}")
set(defined)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [TtWwDdBbRrVvi] (.+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_1 MATCHES "^(trellis_|release)")
      message(FATAL_ERROR "unexpected visible symbol: ${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
foreach(name IN LISTS expected)
  if(NOT name IN_LIST defined)
    message(FATAL_ERROR "missing export: ${name}")
  endif()
endforeach()
