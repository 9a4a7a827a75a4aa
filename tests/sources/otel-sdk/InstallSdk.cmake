# Installs the pinned OpenTelemetry JS SDK into DIR once, for OtelSdkTests
# (cmake -DNPM=<npm> -DDIR=<folder> -P InstallSdk.cmake). Nothing of it is
# kept in the source tree. A registry that cannot be reached is no failure
# here: the reason is left in DIR/unavailable.txt and the tests skip with it.
set(packages
  @opentelemetry/api@1.9.0
  @opentelemetry/sdk-metrics@2.2.0
  @opentelemetry/resources@2.2.0
  @opentelemetry/exporter-metrics-otlp-http@0.208.0
  @opentelemetry/exporter-metrics-otlp-proto@0.208.0
)
string(JOIN " " wanted ${packages})
set(marker "${DIR}/installed.txt")
if(EXISTS "${marker}")
  file(READ "${marker}" have)
  if(have STREQUAL wanted)
    return()
  endif()
endif()

file(MAKE_DIRECTORY "${DIR}")
file(REMOVE "${DIR}/unavailable.txt" "${marker}")
# Its own cache in the build tree: a second build directory installs from
# the network again, but nothing outside the build tree is written.
execute_process(
  COMMAND "${NPM}" install --prefix "${DIR}" --cache "${DIR}/npm-cache" --no-audit --no-fund --no-save
          --no-package-lock --ignore-scripts --fetch-retries=1 --fetch-timeout=60000 ${packages}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 300)
if(result EQUAL 0)
  file(WRITE "${marker}" "${wanted}")
  message(STATUS "installed ${wanted} into ${DIR}")
else()
  file(WRITE "${DIR}/unavailable.txt" "npm could not install ${wanted} (${result}); is the npm registry reachable?\n${err}")
  message(STATUS "npm could not install the OpenTelemetry SDK (${result}); its tests will skip:\n${err}")
endif()
