# Installs the build into a scratch prefix and checks that the program, its desktop entry, its
# icons and the default manifest land where desktops and the launcher look for them.
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<scratch prefix> -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
set(icon_name com.tamberlinworks.brackwen.launcher)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (it needs a complete build):\n${output}")
endif()

set(problems "")
foreach(path bin/brackwen-launcher lib/brackwen-launcher/brackwen-launcher-window.so
             share/applications/${icon_name}.desktop share/brackwen-launcher/manifest.local.json)
  if(NOT EXISTS "${PREFIX}/${path}")
    string(APPEND problems "missing ${path}\n")
  endif()
endforeach()

# The installed program finds its window module: without a display it gets as far as the display.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                        "${PREFIX}/bin/brackwen-launcher"
                RESULT_VARIABLE result ERROR_VARIABLE window_error)
if(NOT result EQUAL 101 OR NOT window_error MATCHES "cannot open display")
  string(APPEND problems "the installed window did not start as far as the display (${result}): ${window_error}\n")
endif()

file(STRINGS "${PREFIX}/share/applications/${icon_name}.desktop" entry)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Brackwen Launcher" "Exec=brackwen-launcher"
             "Icon=${icon_name}")
  if(NOT line IN_LIST entry)
    string(APPEND problems "desktop entry lacks '${line}'\n")
  endif()
endforeach()

# Each icon is a PNG of its own size with 8-bit RGBA pixels (colour type 6): 32-bit colour.
foreach(size 16 24 32 48 64 128 256)
  set(icon "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${icon_name}.png")
  if(NOT EXISTS "${icon}")
    string(APPEND problems "missing icon ${size}x${size}\n")
    continue()
  endif()
  file(READ "${icon}" header LIMIT 26 HEX)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  string(SUBSTRING "${header}" 48 4 depth_and_type)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT width EQUAL size OR NOT height EQUAL size OR NOT depth_and_type STREQUAL "0806")
    string(APPEND problems "icon ${size}x${size} is ${width}x${height}, depth/type ${depth_and_type}\n")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
if(problems)
  message(FATAL_ERROR "install layout:\n${problems}")
endif()
message(STATUS "install layout complete")
