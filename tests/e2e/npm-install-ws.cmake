# cmake -DPREFIX=<dir> -P npm-install-ws.cmake: installs npm's ws 8 under
# PREFIX for the interop test, unless it is there already. When npm cannot
# reach its registry nothing is installed and the interop test says it is
# skipped; any other failure fails.
if(NOT PREFIX)
  message(FATAL_ERROR "usage: cmake -DPREFIX=<dir> -P npm-install-ws.cmake")
endif()

set(manifest "${PREFIX}/node_modules/ws/package.json")
if(EXISTS "${manifest}")
  file(READ "${manifest}" json)
  string(JSON version GET "${json}" version)
  if(version MATCHES "^8\\.")
    message(STATUS "ws ${version} is installed under ${PREFIX}")
    return()
  endif()
endif()

find_program(NPM npm REQUIRED)
execute_process(
  COMMAND "${NPM}" install --prefix "${PREFIX}" --no-save --no-package-lock --no-audit --no-fund
          --fetch-retries=1 ws@8
  RESULT_VARIABLE installed OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
if(installed EQUAL 0)
  message(STATUS "${out}")
  return()
endif()

execute_process(COMMAND "${NPM}" ping RESULT_VARIABLE reached OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
if(NOT reached EQUAL 0)
  message(STATUS "npm cannot reach its registry, so ws is not installed and ws_interop is skipped:\n${err}")
  return()
endif()
message(FATAL_ERROR "npm install ws@8 failed (${installed}):\n${out}\n${err}")
