// A suite's outcome as JUnit XML (--junit FILE), the report CI servers
// read: one <testcase> per scenario with its wall time, a <failure> with the
// failing step's first line as its message and the whole report and the
// replay command as its text, an <error> for a file that could not be run,
// and the failure picture attached as a path ([[ATTACHMENT|PATH]] in its
// <system-out>, the form Jenkins and GitLab take).
#pragma once

#include <string>
#include <vector>

namespace nerk {

struct JunitCase {
    std::string name;       // the scenario's name
    std::string classname;  // its file, as a dotted path: "ride.speed_and_distance"
    std::string file;
    double seconds = 0;
    enum class Result { Passed, Failed, Error } result = Result::Passed;
    std::string message;  // one line
    std::string details;  // the report, several lines
    std::string picture;  // the failure picture, absolute; empty: none
    std::string output;   // what the run printed
};

// The whole document.
std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases,
                      double seconds);

}  // namespace nerk
