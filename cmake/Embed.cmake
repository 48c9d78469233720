# Files carried in the executable as byte arrays, each a `bc::carried::<symbol>`
# std::string_view.

# One generated source holding the bytes of `files` one after another.
function(_carry target symbol files)
  set(abs_files "")
  foreach(file ${files})
    get_filename_component(abs "${file}" ABSOLUTE)
    list(APPEND abs_files "${abs}")
  endforeach()
  # A list does not survive the command line whole: "|" separates the names.
  string(REPLACE ";" "|" inputs "${abs_files}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/carried/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DIN=${inputs}" -DOUT=${out} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Carrying ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# embed_files(<target> <symbol> <file> [<symbol> <file> ...]): each file as its own symbol.
function(embed_files target)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args symbol file)
    _carry(${target} ${symbol} "${file}")
  endwhile()
endfunction()

# embed_joined(<target> <symbol> <file>...): the files joined in the order
# given, as one symbol; each must end with a line feed.
function(embed_joined target symbol)
  _carry(${target} ${symbol} "${ARGN}")
endfunction()

# embed_listed(<target> <function> <folder> <name>...): each <folder>/<name> as
# its own symbol, and `std::span<const CarriedFile> bc::<function>()` listing
# them by name in the order given (runtime/worker_files.hpp declares it).
function(embed_listed target function folder)
  set(declarations "")
  set(entries "")
  set(i 0)
  foreach(name ${ARGN})
    set(symbol "${function}_${i}")
    _carry(${target} ${symbol} "${folder}/${name}")
    string(APPEND declarations "extern const std::string_view ${symbol};\n")
    string(APPEND entries "        {\"${name}\", carried::${symbol}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/carried/${function}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT [[
// Made by embed_listed in cmake/Embed.cmake.
#include "runtime/worker_files.hpp"

namespace bc {
namespace carried {
@declarations@}  // namespace carried

std::span<const CarriedFile> @function@() {
    static const CarriedFile files[] = {
@entries@    };
    return files;
}

}  // namespace bc
]] @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()
