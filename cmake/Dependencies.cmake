# Every dependency comes from Debian packages installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
# Asio, Beast and URL are header-only; so is Boost.System since 1.69.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
# toml++ as Debian ships it: a compiled library (TOML_HEADER_ONLY=0) throwing toml::parse_error.
find_package(tomlplusplus 3 REQUIRED CONFIG)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# The support bundle's ZIP writer, the native save dialog and, in tests, GIO's launcher.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
# The desktop shell's webview.
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The desktop start-up benchmark watches the virtual display's pixels through XDamage.
pkg_check_modules(XDAMAGE REQUIRED IMPORTED_TARGET x11 xdamage)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
