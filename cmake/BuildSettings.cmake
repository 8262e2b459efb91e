# Build constants of this system, derived at configure time. Remote endpoints and embedded
# roots are cache variables so that a build can point at other services; tests inject their own.
set(QUORLANE_DEPLOYMENT_ID "halverine-production" CACHE STRING "Deployment id")
set(QUORLANE_MANAGEMENT_PROTOCOL "4" CACHE STRING "Management protocol version")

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
