# Writes the bytes of the HTML file INPUT as character literals separated by
# commas to OUTPUT, to be included in a char array initializer.
# Run as: cmake -DINPUT=... -DOUTPUT=... -P live_page.cmake
file(READ "${INPUT}" hex HEX)
# Sixteen bytes a line.
string(REPEAT "." 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Written aside and renamed, so that an interrupted build leaves no half file
# that looks up to date.
file(WRITE "${OUTPUT}.tmp" "${bytes}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
