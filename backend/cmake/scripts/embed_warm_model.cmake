# cmake -DOUTPUT=<source> -DFILES=<file|file|…> -P embed_warm_model.cmake
# Writes a source that holds each file's bytes under its file name (speech/warm_model.h).
# A script run at build time, kept apart from the parts that backend/CMakeLists.txt includes.
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(rows "")
set(index 0)
foreach(path IN LISTS FILES)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(name ${path} NAME)
  string(APPEND arrays "const unsigned char file${index}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${name}\", {file${index}, sizeof file${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
  "// Generated from the tiny model's files at build time; not to be edited.\n"
  "#include \"warm_model.h\"\n\n"
  "namespace mirelo::speech {\nnamespace {\n${arrays}}  // namespace\n\n"
  "const std::array<WarmModelFile, ${index}> WARM_MODEL_FILES = {{\n${rows}}};\n\n"
  "}  // namespace mirelo::speech\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
