# cmake -P script: writes a GResource XML listing every file under DIR, each compressed,
# under the resource path PREFIX. Used for the page, whose file names (hashed asset
# names) are known only after the page build.
#   -DDIR=<directory> -DPREFIX=</resource/prefix> -DOUTPUT=<file.gresource.xml>
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no files under ${DIR}: the page build produced nothing")
endif()
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" f "${f}")
  string(REPLACE "<" "&lt;" f "${f}")
  string(REPLACE ">" "&gt;" f "${f}")
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUTPUT}" "${xml}")
