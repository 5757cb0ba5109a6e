#pragma once

#include <string>

// Runs this test binary again with KEL_LOG_CHILD=<scenario>; the child runs the
// scenario before main (see log_child.cpp), so its standard output holds only
// what the scenario logged.
struct ChildOutput {
    std::string out;
    std::string err;
    int status = 0;
};

ChildOutput run_log_child(const std::string& scenario);
