#pragma once

#include <string>
#include <vector>

namespace hw::platform {

// Starts a shell script and returns at once, without waiting for it: "/bin/sh script args...",
// each argument one argv entry that no shell parses, in working_dir, with standard input and
// output on /dev/null, the default signal mask and no inherited descriptors. The script runs
// detached, so it is never left behind as a zombie of this process. Returns 0, or the errno
// value of the failure (ENOENT when the script is missing).
int start_script(const std::string& script, const std::vector<std::string>& args,
                 const std::string& working_dir);

// As start_script, but the script is a child of this process and the call blocks until it has
// exited (and been reaped), however long that takes.
int run_script(const std::string& script, const std::vector<std::string>& args,
               const std::string& working_dir);

// Runs a program found on PATH with the given arguments and waits for it. True when it ran
// and exited with status 0.
bool run_and_wait(const std::vector<std::string>& argv);

}  // namespace hw::platform
