# zu_embed_files(<target> NAMESPACE <ns> BASE_DIR <dir> FILES <file>...)
#
# Compiles files into a static library: a generated C++ source holds each file's
# bytes and a table of { "/<path relative to BASE_DIR>", bytes } in the order
# given. The source is regenerated whenever one of the files changes. The
# library gets the header "zu_embed/embedded_file.hpp" and defines
#   std::span<const zu_embed::EmbeddedFile> <ns>::files();

set(ZU_EMBED_DIR ${CMAKE_CURRENT_LIST_DIR})

function(zu_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE_DIR" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_BASE_DIR OR NOT ARG_FILES)
    message(FATAL_ERROR "zu_embed_files(${target}): NAMESPACE, BASE_DIR and FILES are required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(abs_files)
  set(keys)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${ARG_BASE_DIR})
    file(RELATIVE_PATH key ${ARG_BASE_DIR} ${abs})
    list(APPEND abs_files ${abs})
    list(APPEND keys /${key})
  endforeach()
  string(REPLACE ";" "|" files_arg "${abs_files}")
  string(REPLACE ";" "|" keys_arg "${keys}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} "-DFILES=${files_arg}"
            "-DKEYS=${keys_arg}" -P ${ZU_EMBED_DIR}/embed_files_gen.cmake
    DEPENDS ${abs_files} ${ZU_EMBED_DIR}/embed_files_gen.cmake
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${ZU_EMBED_DIR}/include)
  target_link_libraries(${target} PRIVATE zu_warnings)
endfunction()
