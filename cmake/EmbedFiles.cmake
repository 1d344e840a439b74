# Embeds data files into the program as byte strings, generated at build time.
#
#   korvane_embed_files(<target> <output.cpp> NAMESPACE <ns> NAME <variable> FILES <file>...)
#
# generates <output.cpp>, adds it to <target>, and defines there
#
#   namespace <ns> {
#   extern const std::span<const std::pair<std::string_view, std::string_view>> <variable>;
#   }
#
# one (name, bytes) pair per file, in the order given: the name is the file name
# without its last extension ("zh-CN.json" -> "zh-CN"), the bytes are the file's
# contents exactly. The span is constant-initialised, so it can be read at any time,
# even from another static initialiser. Editing a file regenerates the source.

set(_KORVANE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KORVANE_EMBED_OUT)
  # Script mode: write the source. Inputs: KORVANE_EMBED_OUT, KORVANE_EMBED_NAMESPACE,
  # KORVANE_EMBED_NAME and KORVANE_EMBED_FILES ("|"-separated paths).
  string(REPLACE "|" ";" _files "${KORVANE_EMBED_FILES}")
  set(_pair "[0-9a-f][0-9a-f]")
  string(REPEAT "${_pair}" 32 _line_of_hex)

  set(_src "// Generated from the embedded data files; do not edit.\n")
  string(APPEND _src "#include <span>\n#include <string_view>\n#include <utility>\n\n")
  string(APPEND _src "namespace ${KORVANE_EMBED_NAMESPACE} {\nnamespace {\n\n")
  set(_entries "")
  set(_index 0)
  foreach(_file IN LISTS _files)
    get_filename_component(_name "${_file}" NAME_WLE)
    file(READ "${_file}" _hex HEX)
    string(LENGTH "${_hex}" _hex_len)
    math(EXPR _size "${_hex_len} / 2")
    # 32 bytes a line, each byte as a \xNN escape; every escape is followed by another
    # backslash or a closing quote, so no escape runs into the next character.
    string(REGEX REPLACE "(${_line_of_hex})" "\\1\n" _hex "${_hex}")
    string(REGEX REPLACE "(${_pair})" "\\\\x\\1" _esc "${_hex}")
    string(REGEX REPLACE "\n$" "" _esc "${_esc}")
    string(REPLACE "\n" "\"\n    \"" _esc "${_esc}")
    string(APPEND _src "// ${_name}: ${_size} bytes\n")
    string(APPEND _src "constexpr char kData${_index}[] =\n    \"${_esc}\";\n\n")
    string(APPEND _entries "    {\"${_name}\", std::string_view(kData${_index}, ${_size})},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()
  string(APPEND _src "constexpr std::pair<std::string_view, std::string_view> kFiles[] = {\n")
  if(_index EQUAL 0)
    string(APPEND _src "    {std::string_view(), std::string_view()},\n};\nconstexpr std::size_t kCount = 0;\n")
  else()
    string(APPEND _src "${_entries}};\nconstexpr std::size_t kCount = ${_index};\n")
  endif()
  string(APPEND _src "\n}  // namespace\n\n")
  string(APPEND _src "extern const std::span<const std::pair<std::string_view, std::string_view>> ${KORVANE_EMBED_NAME};\n")
  string(APPEND _src "constinit const std::span<const std::pair<std::string_view, std::string_view>> ${KORVANE_EMBED_NAME}(kFiles, kCount);\n\n")
  string(APPEND _src "}  // namespace ${KORVANE_EMBED_NAMESPACE}\n")
  file(WRITE "${KORVANE_EMBED_OUT}" "${_src}")
  return()
endif()

function(korvane_embed_files target out_cpp)
  cmake_parse_arguments(ARG "" "NAMESPACE;NAME" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_NAME)
    message(FATAL_ERROR "korvane_embed_files: NAMESPACE and NAME are required")
  endif()
  set(_abs "")
  foreach(_file IN LISTS ARG_FILES)
    get_filename_component(_file "${_file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _abs "${_file}")
  endforeach()
  string(REPLACE ";" "|" _joined "${_abs}")
  add_custom_command(
    OUTPUT "${out_cpp}"
    COMMAND "${CMAKE_COMMAND}"
            "-DKORVANE_EMBED_OUT=${out_cpp}"
            "-DKORVANE_EMBED_NAMESPACE=${ARG_NAMESPACE}"
            "-DKORVANE_EMBED_NAME=${ARG_NAME}"
            "-DKORVANE_EMBED_FILES=${_joined}"
            -P "${_KORVANE_EMBED_SCRIPT}"
    DEPENDS ${_abs} "${_KORVANE_EMBED_SCRIPT}"
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_cpp}")
endfunction()
