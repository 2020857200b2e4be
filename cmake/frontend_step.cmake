# One step of the launcher page's build or tests, run by `cmake -P` from a build folder:
#   cmake -DSOURCE_DIR=<frontend> -DNPM=<npm> -P frontend_step.cmake -- <command…>
#
# Every build folder of a checkout shares frontend/node_modules. (scripts/install-deps installs
# the tests' npm peers, tests/tools/node, through this step too, with `true` for its command:
# `make test` and `make bench` started together both install them.) The step takes the checkout's
# page lock, installs the packages when they are not there whole for the current lock file, runs
# its command, and only then lets go: another build folder's `npm ci` can never remove packages
# from under a running Vite or Vitest, nor another folder start on a half-made install.
#
# "Whole" is a stamp inside node_modules naming the lock file's hash, written after `npm ci` has
# succeeded. `npm ci` removes node_modules (stamp and all) before it installs, so one that stops
# halfway leaves no stamp, and the next step installs again. A failed `npm ci` (the registry
# resets a connection) is tried again, after a pause, before the build fails.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT NPM)
  message(FATAL_ERROR "frontend_step.cmake: SOURCE_DIR and NPM must be set")
endif()
set(lock_file ${SOURCE_DIR}/.npm.lock)
set(stamp_file ${SOURCE_DIR}/node_modules/.varnic-npm-ci)
set(npm_tries 3)

# The command is what follows `--`.
set(command)
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "frontend_step.cmake: no command after --")
endif()

# A build of the other folder may hold the lock through an `npm ci` and a `vite build`.
file(LOCK ${lock_file} GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "The launcher page's packages stay locked by another build: ${lock_result}")
endif()

file(SHA256 ${SOURCE_DIR}/package-lock.json lock_hash)
set(stamp "")
if(EXISTS ${stamp_file})
  file(READ ${stamp_file} stamp)
  string(STRIP "${stamp}" stamp)
endif()

if(NOT stamp STREQUAL lock_hash)
  foreach(try RANGE 1 ${npm_tries})
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE npm_result)
    if(npm_result EQUAL 0)
      break()
    endif()
    if(try EQUAL npm_tries)
      message(FATAL_ERROR "npm ci failed ${npm_tries} times (last: ${npm_result})")
    endif()
    message(STATUS "npm ci failed (${npm_result}); trying again (${try} of ${npm_tries} done)")
    math(EXPR pause "${try} * 5")
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep ${pause})
  endforeach()
  file(WRITE ${stamp_file} "${lock_hash}\n")
endif()

execute_process(COMMAND ${command} WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE command_result)
file(LOCK ${lock_file} RELEASE)
if(NOT command_result EQUAL 0)
  message(FATAL_ERROR "${command}: ${command_result}")
endif()
