# Fails on an #include that climbs the layers: each folder of the program is
# a layer that builds only on the ones below it, and the programs beside
# them on what they name. Tests, benchmarks and fuzz targets may include
# anything. The include root is the source tree, so an include from the
# wrong layer of an inline constant would compile and link: this is what
# keeps the layers honest.
#
#   cmake -DROOT=<source tree> -P check.cmake

cmake_minimum_required(VERSION 3.20)

# The layers from the ground up; each may include its own folder and every
# folder before it in this list.
set(layers platform http photo status jobs server)
# Programs of their own beside the layers, and what each may include besides
# its own folder.
set(beside cpu_engine gpu_check vulkan-layer)
set(cpu_engine_may platform photo)
set(gpu_check_may)
set(vulkan-layer_may)

set(allowed)
set(faults)
foreach(folder IN LISTS layers beside)
  if(folder IN_LIST layers)
    list(APPEND allowed ${folder})
    set(may ${allowed})
  else()
    set(may ${folder} ${${folder}_may})
  endif()
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    if(NOT ALLOW_MISSING)
      list(APPEND faults "no folder ${folder}: the rule here no longer matches the tree")
    endif()
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp"
       "${ROOT}/${folder}/*.c")
  foreach(source IN LISTS sources)
    file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(included MATCHES "\\.\\.")
        list(APPEND faults "${source} includes ${included}: a path that climbs out of its folder")
      elseif(included MATCHES "^([^/]+)/")
        set(target ${CMAKE_MATCH_1})
        if(NOT target IN_LIST may)
          string(REPLACE ";" ", " names "${may}")
          list(APPEND faults "${source} includes ${included}: ${folder} may include ${names} only")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that climb the layers:\n  ${text}")
endif()
