# Build constants of this system, derived at configure time. Remote endpoints and embedded
# roots are cache variables so that a build can point at other services; tests inject their own.
set(QUORLANE_DEPLOYMENT_ID "halverine-production" CACHE STRING "Deployment id")
set(QUORLANE_MANAGEMENT_PROTOCOL "4" CACHE STRING "Management protocol version")
# What "manager.info" reports of the build.
set(QUORLANE_COMMIT "7cfbe72" CACHE STRING "Source commit of the build")
set(QUORLANE_BUILD_DATE "2026-10-26T17:06:54Z" CACHE STRING "Build date, RFC 3339 UTC")

set(QUORLANE_TARGET_OS "linux")
set(QUORLANE_TARGET_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
set(QUORLANE_TARGET_TRIPLE "${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUORLANE_HANDSHAKE_TARGET "linux/amd64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QUORLANE_HANDSHAKE_TARGET "linux/arm64")
else()
  set(QUORLANE_HANDSHAKE_TARGET "linux/${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Remote services of the device identity: "https://", a host name and optionally a port.
set(QUORLANE_ENROLLMENT_ORIGIN "https://enroll.halverine.com" CACHE STRING "Origin of the enrollment service")
set(QUORLANE_RELAY_ORIGIN "https://relay.halverine.com" CACHE STRING "Origin of the relay")
foreach(origin QUORLANE_ENROLLMENT_ORIGIN QUORLANE_RELAY_ORIGIN)
  if(NOT ${origin} MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[1-9][0-9]*)?$")
    message(FATAL_ERROR "${origin} must be \"https://\" followed by a host name and optionally a port, got \"${${origin}}\"")
  endif()
endforeach()

# An embedded PEM root: the cache variable NAME holds a PEM file path or the PEM text itself;
# NAME_TEXT receives the text. Empty builds a program that refuses what needs the root.
function(quorlane_embedded_pem name description)
  set(${name} "" CACHE STRING "${description} (PEM file path or PEM text)")
  set(value "${${name}}")
  if(value STREQUAL "" OR value MATCHES "-----BEGIN")
    set(text "${value}")
  elseif(EXISTS "${value}")
    file(READ "${value}" text)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${value}")
  else()
    message(FATAL_ERROR "${name} is neither PEM text nor an existing file: ${value}")
  endif()
  if(text MATCHES "\\)quorlane_pem\"")
    message(FATAL_ERROR "${name} holds text that cannot be embedded")
  endif()
  set(${name}_TEXT "${text}" PARENT_SCOPE)
endfunction()

# The client root that device certificates chain to.
quorlane_embedded_pem(QUORLANE_CLIENT_ROOT_PEM "Client root certificate")
# The root that the relay's server certificate chains to.
quorlane_embedded_pem(QUORLANE_RELAY_ROOT_PEM "Relay server root certificate")

# The product's public release listing, opened from the page; supplied with the release build.
# Empty: the page's release-page button answers that the page cannot be opened.
set(QUORLANE_RELEASE_PAGE "" CACHE STRING "Release page address")
if(QUORLANE_RELEASE_PAGE AND NOT QUORLANE_RELEASE_PAGE MATCHES "^https://[^ \"\\\\]+$")
  message(FATAL_ERROR "QUORLANE_RELEASE_PAGE must be an https:// address, got \"${QUORLANE_RELEASE_PAGE}\"")
endif()

# The update feed: its HTTPS address ("/latest.json" on the update host) and the Base64 of the
# minisign public key file its packages are signed with. Either empty builds a program whose
# update commands answer that online updates are unavailable.
set(QUORLANE_UPDATE_FEED "" CACHE STRING "Update feed address")
set(QUORLANE_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing key (Base64 of a minisign public key file)")
set(QUORLANE_UPDATE_MAX_PACKAGE_BYTES "268435456" CACHE STRING "Largest update package accepted, in bytes")
if(NOT QUORLANE_UPDATE_FEED STREQUAL "" AND NOT QUORLANE_UPDATE_FEED MATCHES "^https://[^ \"\\\\]+/[^ \"\\\\]*$")
  message(FATAL_ERROR "QUORLANE_UPDATE_FEED must be an https:// address with a path, got \"${QUORLANE_UPDATE_FEED}\"")
endif()
if(NOT QUORLANE_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "QUORLANE_UPDATE_PUBLIC_KEY must be Base64")
endif()
if(NOT QUORLANE_UPDATE_MAX_PACKAGE_BYTES MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUORLANE_UPDATE_MAX_PACKAGE_BYTES must be a positive number of bytes")
endif()
