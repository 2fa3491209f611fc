# Installs the build into a scratch prefix and checks that the program, its
# images beside it, the launcher, the desktop entry and the icons are there.
# Run by CTest: cmake -DBUILD_DIR=... -DPREFIX=... -P check-install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(expected
  lib/korvel-manager/korvel-manager
  lib/korvel-manager/manager_pics/expanded.png
  lib/korvel-manager/manager_pics/collapsed.png
  lib/korvel-manager/manager_pics/usb.png
  lib/korvel-manager/manager_pics/korvel_pcb.png
  bin/korvel-manager
  bin/korvel-ldimg
  bin/korvel-publish
  share/metainfo/io.korvel.Manager.metainfo.xml
  share/applications/korvel-manager.desktop
  share/icons/hicolor/scalable/apps/korvel-manager.svg
  share/icons/hicolor/256x256/apps/korvel-manager.png)
foreach(path IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endforeach()
file(READ "${PREFIX}/bin/korvel-manager" launcher)
if(NOT launcher MATCHES "/\\.\\./lib/korvel-manager/korvel-manager\"")
  message(FATAL_ERROR "the launcher does not start the installed program:\n${launcher}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
