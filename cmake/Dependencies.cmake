# Every external library, found once; modules link the imported targets they need.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
# librsvg: headers only, the library is loaded when first used (favicon).
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
# The tray's menu, exported over D-Bus (com.canonical.dbusmenu).
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xscrnsaver)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-screensaver)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
# zlib itself: the crafted images of the icon tests and benchmark.
pkg_check_modules(LIBZ REQUIRED IMPORTED_TARGET zlib)
find_library(GIF_LIBRARY gif REQUIRED)
# The idle time under wlroots compositors (ext-idle-notify-v1, and KDE's older
# org_kde_kwin_idle that sway 1.7 offers): the client library, and the scanner
# that turns the protocols' XML into their glue code.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SCANNER_PC REQUIRED wayland-scanner)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols>=1.27)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_package(PlasmaWaylandProtocols REQUIRED)  # Debian: plasma-wayland-protocols
set(KDE_IDLE_PROTOCOL_XML ${PLASMA_WAYLAND_PROTOCOLS_DIR}/idle.xml)
if(NOT EXISTS "${WAYLAND_SCANNER}")
  message(FATAL_ERROR "wayland-scanner not found at '${WAYLAND_SCANNER}' (Debian: libwayland-bin)")
endif()

# velmora_wayland_protocol(<target> <xml> <client|server>): generates the
# protocol's header for one side and its interface tables into
# <binary dir>/wayland, compiles them into <target> and puts that folder on its
# include path. The header is named <protocol>-<side>-protocol.h.
function(velmora_wayland_protocol target xml side)
  get_filename_component(protocol ${xml} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/wayland)
  set(header ${dir}/${protocol}-${side}-protocol.h)
  set(code ${dir}/${protocol}-protocol.c)
  add_custom_command(
    OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${WAYLAND_SCANNER} --strict ${side}-header ${xml} ${header}
    COMMAND ${WAYLAND_SCANNER} --strict private-code ${xml} ${code}
    DEPENDS ${xml}
    COMMENT "wayland-scanner: ${protocol} (${side})"
    VERBATIM)
  # Plain C: the targets' C++ precompiled header does not apply.
  set_source_files_properties(${code} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${header} ${code})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
find_package(benchmark QUIET)
