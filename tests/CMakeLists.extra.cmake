# The board page in a real browser (tests/browser): Playwright (npm
# playwright-core, locked in package-lock.json) driving the system's Chromium
# headless against `s3cev40-sim --ui`. The test's files are copied to
# build/browser, where the setup test installs playwright-core once.
set(NERK_BROWSER_DIR ${CMAKE_BINARY_DIR}/browser)
foreach(file package.json package-lock.json chromium.mjs rider.mjs screenshot.mjs board_page.test.mjs)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/browser/${file} ${NERK_BROWSER_DIR}/${file} COPYONLY)
endforeach()

find_program(NERK_NODE node)
find_program(NERK_NPM npm)
find_program(NERK_CHROMIUM NAMES chromium chromium-browser)
set(NERK_BROWSER_SKIP "")
if(NOT TARGET s3cev40-sim)
  set(NERK_BROWSER_SKIP "no s3cev40-sim program")
elseif(NOT NERK_NODE OR NOT NERK_NPM)
  set(NERK_BROWSER_SKIP "Node.js and npm are not installed (scripts/bootstrap.sh installs them)")
elseif(NOT NERK_CHROMIUM)
  set(NERK_BROWSER_SKIP "Chromium is not on PATH (scripts/bootstrap.sh installs it)")
endif()

if(NERK_BROWSER_SKIP)
  add_test(NAME browser/board-page
    COMMAND sh -c "echo 'browser test skipped: ${NERK_BROWSER_SKIP}'; exit 77")
  set_tests_properties(browser/board-page PROPERTIES SKIP_RETURN_CODE 77 LABELS browser)
else()
  add_test(NAME browser/npm-install
    COMMAND sh -c "test -f node_modules/playwright-core/package.json || ${NERK_NPM} ci --no-audit --no-fund --loglevel=error"
    WORKING_DIRECTORY ${NERK_BROWSER_DIR})
  set_tests_properties(browser/npm-install PROPERTIES FIXTURES_SETUP nerk_browser LABELS browser)
  add_test(NAME browser/board-page
    COMMAND ${NERK_NODE} --test board_page.test.mjs
    WORKING_DIRECTORY ${NERK_BROWSER_DIR})
  set_tests_properties(browser/board-page PROPERTIES
    FIXTURES_REQUIRED nerk_browser LABELS browser TIMEOUT 600
    ENVIRONMENT "NERK_SIM=$<TARGET_FILE:s3cev40-sim>;CHROMIUM=${NERK_CHROMIUM}")
endif()
