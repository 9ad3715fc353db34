# cmake -DGZIP=... -DIN=file -DOUT=file.gz -P gzip_file.cmake: OUT = IN
# compressed with no name or time stamp inside.
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN}: ${rc}")
endif()
