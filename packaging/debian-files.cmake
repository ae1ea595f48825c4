# Run by CPack in the Debian package's staging folder before the package
# is made. Debian keeps manual pages and the changelog gzipped, with no
# name or time stamp in the gzip header, so that the package comes out the
# same from build to build.
file(GLOB docs LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/prokat")
if(NOT docs)
  message(FATAL_ERROR "no share/doc/prokat in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
file(COPY "${CPACK_PROKAT_CHANGELOG}" DESTINATION "${docs}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*.[1-9]")
foreach(file IN LISTS pages ITEMS "${docs}/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file}: ${rc}")
  endif()
endforeach()
