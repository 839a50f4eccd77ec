# Compiles the licence agreement into the core as the bytes of one string literal, so its hash is
# the hash of exactly the file.
set(MIRELO_EULA_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/resources/eula.md)
set(MIRELO_EULA_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated/eula_text.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MIRELO_EULA_SOURCE})

file(READ ${MIRELO_EULA_SOURCE} mirelo_eula_hex HEX)
# Every byte as \xHH: each escape is followed by another backslash or a quote, so none runs on;
# 16 bytes per literal ("g" marks the breaks: it is no hex digit).
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1g" mirelo_eula_hex "${mirelo_eula_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" mirelo_eula_escaped "${mirelo_eula_hex}")
string(REPLACE "g" "\"\n    \"" mirelo_eula_escaped "${mirelo_eula_escaped}")
file(CONFIGURE OUTPUT ${MIRELO_EULA_GENERATED} CONTENT
"// Generated from resources/eula.md; do not edit.
#include \"eula.h\"

namespace mirelo {
namespace {
constexpr char kEulaBytes[] =
    \"${mirelo_eula_escaped}\";
}  // namespace
const std::string_view EULA_TEXT(kEulaBytes, sizeof kEulaBytes - 1);
}  // namespace mirelo
" @ONLY)
target_sources(mirelo_core PRIVATE ${MIRELO_EULA_GENERATED})
