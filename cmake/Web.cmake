# The web interface is built by esbuild (web/scripts/build.mjs) into the build tree; the desktop
# shell embeds that directory. Needs Node.js 20 or newer and web/node_modules, which
# scripts/install-deps provides (npm ci).
find_program(QUORLANE_NODE NAMES node nodejs)
if(NOT QUORLANE_NODE)
  message(FATAL_ERROR "Node.js 20 or newer is needed to build the web interface; run scripts/install-deps")
endif()
execute_process(COMMAND "${QUORLANE_NODE}" --version OUTPUT_VARIABLE quorlane_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^v([0-9]+)" _ "${quorlane_node_version}")
if(NOT CMAKE_MATCH_1 OR CMAKE_MATCH_1 LESS 20)
  message(FATAL_ERROR "Node.js 20 or newer is needed to build the web interface; "
                      "${QUORLANE_NODE} is ${quorlane_node_version}")
endif()
if(NOT EXISTS "${PROJECT_SOURCE_DIR}/web/node_modules/esbuild/package.json")
  message(FATAL_ERROR "web/node_modules is missing; run scripts/install-deps (it runs npm ci in web/)")
endif()

set(QUORLANE_WEB_DIST "${PROJECT_BINARY_DIR}/web/dist")
file(GLOB_RECURSE QUORLANE_WEB_INPUTS CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/web/src/*" "${PROJECT_SOURCE_DIR}/web/public/*")
list(APPEND QUORLANE_WEB_INPUTS
  "${PROJECT_SOURCE_DIR}/web/index.html"
  "${PROJECT_SOURCE_DIR}/web/package-lock.json"
  "${PROJECT_SOURCE_DIR}/web/scripts/build.mjs")
