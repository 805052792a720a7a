# cmake -DINPUT=file -DOUTPUT=file.gz -P gzip_file.cmake: compresses INPUT as Debian wants it
# (best compression, no name or time stamp inside, so the result is reproducible).
execute_process(COMMAND gzip -9 -n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip ${INPUT} failed: ${rc}")
endif()
