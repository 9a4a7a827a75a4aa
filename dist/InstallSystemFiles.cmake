# Installs the systemd user unit and the udev rule, run by `cmake --install`
# after the variables set just before it (pellux*). CMAKE_INSTALL_PREFIX is
# the prefix of this install, so the unit names the programs where they
# actually land.

function(pellux_absolute out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(systemPrefix OFF)
if(prefix STREQUAL "/usr")
  set(systemPrefix ON)
endif()

if(pelluxUnitDir STREQUAL "")
  if(systemPrefix)
    set(pelluxUnitDir /usr/lib/systemd/user)
  else()
    set(pelluxUnitDir "${pelluxDataDir}/systemd/user")
  endif()
endif()
if(pelluxRulesDir STREQUAL "")
  if(systemPrefix)
    set(pelluxRulesDir /usr/lib/udev/rules.d)
  else()
    set(pelluxRulesDir "${pelluxDataDir}/pellux")
  endif()
endif()
pellux_absolute(unitDir "${pelluxUnitDir}")
pellux_absolute(rulesDir "${pelluxRulesDir}")
pellux_absolute(PELLUX_BINDIR "${pelluxBinDir}")

configure_file("${pelluxSource}/pellux.service.in" "${pelluxStaging}/pellux.service" @ONLY)
file(INSTALL DESTINATION "${unitDir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${pelluxStaging}/pellux.service")
file(INSTALL DESTINATION "${rulesDir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${pelluxSource}/60-pellux.rules")

if(NOT rulesDir MATCHES "/rules\\.d$")
  message(STATUS "The udev rule lets you open the board's serial port; install it as root with:\n"
                 "  sudo install -m 644 ${rulesDir}/60-pellux.rules /etc/udev/rules.d/ && "
                 "sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=tty")
endif()
