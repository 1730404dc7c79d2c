// The main of every GoogleTest program here: each run (CTest runs one test a
// run) gets a folder of its own inside the build tree, made with mkdtemp,
// as TMPDIR and TEST_TMPDIR, so that whatever a test, the model it starts
// or its debugger writes "in the temporary folder" stays out of /tmp and
// apart from any other suite on the machine. The folder is removed when
// every test passed, and kept, with its path printed, when one failed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// "CommandLineTest.RunsToTheTime" from --gtest_filter, fit for a folder name.
std::string folder_name() {
    std::string name = GTEST_FLAG_GET(filter);
    if (name.empty() || name == "*") name = "all";
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '-';
    return name.substr(0, 100);
}

bool only_listing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (only_listing(argc, argv)) return RUN_ALL_TESTS();

    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(NERK_TEST_TMP, ec);
    std::string pattern = (fs::path(NERK_TEST_TMP) / (folder_name() + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        std::cerr << "cannot make a test folder in " << NERK_TEST_TMP << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    const std::string dir = pattern;
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("TEST_TMPDIR", dir.c_str(), 1);

    const int status = RUN_ALL_TESTS();
    if (status == 0)
        fs::remove_all(dir, ec);
    else
        std::cerr << "the test's files are kept in " << dir << "\n";
    return status;
}
