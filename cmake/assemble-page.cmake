# Builds one self-contained HTML document from a page folder:
#   <!-- include P --> on a line of its own     -> P's text, each line indented as the directive
#   <link rel="stylesheet" href="F">            -> <style>...F...</style>
#   <script ATTRS src="F"></script>             -> <script ATTRS>...F...</script>
#   data-inline-src="F.png"                     -> src="data:image/png;base64,..."
#   @INLINE_SCRIPTS@, @INLINE_STYLES@           -> the 'sha256-...' sources of every inline
#                                                  <script> and <style>, for the page's policy
# P is a path relative to the page folder, so pages can share a file kept beside
# their folders. Only names F without "/" or ":" are inlined, so CDN addresses
# stay as they are. Every file read is listed in OUTPUT.d, a depfile for the build.
# Usage: cmake -DINPUT=page/index.html -DOUTPUT=out.html -P assemble-page.cmake

cmake_minimum_required(VERSION 3.20)
get_filename_component(dir "${INPUT}" DIRECTORY)
file(READ "${INPUT}" html)
set(inputs "${INPUT}")

function(read_input path out)
  file(READ "${path}" content)
  set(${out} "${content}" PARENT_SCOPE)
  set(inputs ${inputs} "${path}" PARENT_SCOPE)
endfunction()

function(base64_of_hex hex out)
  string(LENGTH "${hex}" hexLength)
  math(EXPR rest "(${hexLength} / 2) % 3")
  math(EXPR whole "${hexLength} - ${rest} * 2")
  string(SUBSTRING "${hex}" ${whole} -1 tail)
  string(SUBSTRING "${hex}" 0 ${whole} hex)
  if(rest EQUAL 1)
    string(APPEND hex "${tail}0000")
  elseif(rest EQUAL 2)
    string(APPEND hex "${tail}00")
  endif()
  # Hex digits -> bits written as '!' and '~' (neither is a base64 letter),
  # then cut into aligned groups of six, each closed by a comma.
  set(bits "${hex}")
  foreach(pair "0;!!!!" "1;!!!~" "2;!!~!" "3;!!~~" "4;!~!!" "5;!~!~" "6;!~~!" "7;!~~~"
               "8;~!!!" "9;~!!~" "a;~!~!" "b;~!~~" "c;~~!!" "d;~~!~" "e;~~~!" "f;~~~~")
    list(GET pair 0 digit)
    list(GET pair 1 pattern)
    string(REPLACE "${digit}" "${pattern}" bits "${bits}")
  endforeach()
  string(REGEX REPLACE "([!~][!~][!~][!~][!~][!~])" "\\1," bits "${bits}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  foreach(i RANGE 63)
    set(group "")
    foreach(bit 5 4 3 2 1 0)
      math(EXPR set "(${i} >> ${bit}) & 1")
      if(set)
        string(APPEND group "~")
      else()
        string(APPEND group "!")
      endif()
    endforeach()
    string(SUBSTRING "${alphabet}" ${i} 1 letter)
    string(REPLACE "${group}," "${letter}" bits "${bits}")
  endforeach()
  # The padded tail: one byte gives two letters, two bytes give three.
  if(rest EQUAL 1)
    string(LENGTH "${bits}" n)
    math(EXPR n "${n} - 2")
    string(SUBSTRING "${bits}" 0 ${n} bits)
    string(APPEND bits "==")
  elseif(rest EQUAL 2)
    string(LENGTH "${bits}" n)
    math(EXPR n "${n} - 1")
    string(SUBSTRING "${bits}" 0 ${n} bits)
    string(APPEND bits "=")
  endif()
  set(${out} "${bits}" PARENT_SCOPE)
endfunction()

function(base64_of_file path out)
  file(READ "${path}" hex HEX)
  base64_of_hex("${hex}" encoded)
  set(${out} "${encoded}" PARENT_SCOPE)
endfunction()

# The 'sha256-...' source of each inline element `tag` in `text` (the bytes
# between its tags, which is what the browser hashes); elements with a src
# are not inline and are left out.
function(inline_hashes text tag out)
  set(hashes "")
  set(rest "${text}")
  while(TRUE)
    string(FIND "${rest}" "<${tag}" start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" ">" open_end)
    string(SUBSTRING "${rest}" 0 ${open_end} open)
    math(EXPR body_start "${open_end} + 1")
    string(SUBSTRING "${rest}" ${body_start} -1 rest)
    string(FIND "${rest}" "</${tag}>" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${INPUT}: <${tag}> without </${tag}>")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} body)
    string(SUBSTRING "${rest}" ${close} -1 rest)
    if(NOT open MATCHES " src=")
      string(SHA256 digest "${body}")
      base64_of_hex("${digest}" encoded)
      list(APPEND hashes "'sha256-${encoded}'")
    endif()
  endwhile()
  list(JOIN hashes " " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

string(REGEX MATCHALL "\n *<!-- include [^ ]+ -->" includes "${html}")
foreach(directive IN LISTS includes)
  string(REGEX REPLACE "\n( *)<!-- include ([^ ]+) -->" "\\1" indent "${directive}")
  string(REGEX REPLACE "\n( *)<!-- include ([^ ]+) -->" "\\2" name "${directive}")
  read_input("${dir}/${name}" content)
  string(REGEX REPLACE "\n$" "" content "${content}")
  string(REPLACE "\n" "\n${indent}" content "${content}")
  string(REPLACE "${directive}" "\n${indent}${content}" html "${html}")
endforeach()

string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[^\"/:]+\">" links "${html}")
foreach(tag IN LISTS links)
  string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" name "${tag}")
  read_input("${dir}/${name}" content)
  string(REPLACE "${tag}" "<style>\n${content}</style>" html "${html}")
endforeach()

string(REGEX MATCHALL "<script[^>]* src=\"[^\"/:]+\"></script>" scripts "${html}")
foreach(tag IN LISTS scripts)
  string(REGEX REPLACE ".* src=\"([^\"]+)\".*" "\\1" name "${tag}")
  string(REGEX REPLACE " src=\"[^\"]+\"></script>" ">" open "${tag}")
  read_input("${dir}/${name}" content)
  string(REPLACE "${tag}" "${open}\n${content}</script>" html "${html}")
endforeach()

string(REGEX MATCHALL "data-inline-src=\"[^\"/:]+\\.png\"" pictures "${html}")
foreach(attr IN LISTS pictures)
  string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" name "${attr}")
  base64_of_file("${dir}/${name}" encoded)
  list(APPEND inputs "${dir}/${name}")
  string(REPLACE "${attr}" "src=\"data:image/png;base64,${encoded}\"" html "${html}")
endforeach()

# Last, once every inline element has its final text.
inline_hashes("${html}" script script_hashes)
inline_hashes("${html}" style style_hashes)
string(REPLACE "@INLINE_SCRIPTS@" "${script_hashes}" html "${html}")
string(REPLACE "@INLINE_STYLES@" "${style_hashes}" html "${html}")

file(WRITE "${OUTPUT}.tmp" "${html}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# Make's rule syntax: a space inside a path is escaped.
set(depfile "${OUTPUT}:")
foreach(path IN LISTS inputs)
  get_filename_component(path "${path}" ABSOLUTE)
  string(REPLACE " " "\\ " path "${path}")
  string(APPEND depfile " \\\n  ${path}")
endforeach()
file(WRITE "${OUTPUT}.d" "${depfile}\n")
