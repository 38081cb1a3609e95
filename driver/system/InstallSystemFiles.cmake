# Runs at install time (cmake --install, or CPack's staging install): CMAKE_INSTALL_PREFIX is then the
# prefix of this install and DESTDIR, when set, the staging root in front of it.
#
# The user unit starts the helper of this prefix. udev reads rules only from /usr/lib/udev/rules.d,
# /etc/udev/rules.d and /run/udev/rules.d: under /usr the rule goes there, under any other prefix it is
# kept with the driver's files and the install says where to copy it.
set(root "$ENV{DESTDIR}")
set(prefix "${CMAKE_INSTALL_PREFIX}")

file(READ "${KORVO_SYSTEM_SOURCE}/znkorvowu.service.in" unit)
string(REPLACE "@ZNKORVOWU_PATH@" "${prefix}/${KORVO_BINDIR}/znkorvowu" unit "${unit}")
if(IS_ABSOLUTE "${KORVO_SYSTEMD_USER_DIR}")
  set(unit_dir "${KORVO_SYSTEMD_USER_DIR}")
else()
  set(unit_dir "${prefix}/${KORVO_SYSTEMD_USER_DIR}")
endif()
message(STATUS "Installing: ${root}${unit_dir}/znkorvowu.service")
file(WRITE "${root}${unit_dir}/znkorvowu.service" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}${unit_dir}/znkorvowu.service")

set(rule 70-znkorvo-touchscreen.rules)
if(prefix STREQUAL "/usr")
  set(rule_dir "/usr/lib/udev/rules.d")
else()
  set(rule_dir "${prefix}/share/znkorvo/udev")
endif()
# file(INSTALL) puts DESTDIR in front by itself; file(WRITE) above does not.
file(INSTALL DESTINATION "${rule_dir}" TYPE FILE FILES "${KORVO_SYSTEM_SOURCE}/${rule}")
if(NOT prefix STREQUAL "/usr")
  message(STATUS "udev reads no rules below ${prefix}: for touch screens of the user at the seat, run as root\n"
                 "    cp ${rule_dir}/${rule} /etc/udev/rules.d/ && udevadm control --reload && udevadm trigger")
endif()
