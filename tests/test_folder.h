// This run's own folder inside the build tree, made by test_main.cpp, with a
// trailing slash so that a file name can be added to it. Unlike
// test_folder() it never falls back to /tmp, where another user's
// suite, or a second suite at once, would collide with this one.
#pragma once

#include <cstdlib>
#include <string>

inline std::string test_folder() {
    const char* dir = std::getenv("TEST_TMPDIR");  // set by test_main.cpp
    return std::string(dir && *dir ? dir : NERK_TEST_TMP) + "/";
}
