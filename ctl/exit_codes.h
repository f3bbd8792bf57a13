#pragma once
// lidarctl's exit codes, the same for every subcommand.

enum class ExitCode : int {
    Passed = 0,         // everything asked for was done and every check passed
    CheckFailed = 1,    // a board answered and a check failed (or it refused)
    Usage = 2,          // the command line was wrong
    Unreachable = 3,    // a board could not be reached or stopped answering
    FileError = 4,      // a file (or the results database) could not be read or written
    Interrupted = 130,  // stopped by SIGINT, SIGTERM or SIGHUP (128 + SIGINT, as a shell reports Ctrl-C)
};

// The worse of two outcomes: the higher code wins, so one unreachable board
// among passing ones makes the whole run exit 3, and an interrupted run 130.
inline ExitCode worse(ExitCode a, ExitCode b)
{
    return int(a) >= int(b) ? a : b;
}

// The paragraph every --help ends with; a subcommand lists only the codes it
// can end with (see CtlParser::exit_codes).
inline const char* exit_codes_help()
{
    return "Exit codes:\n"
           "  0  all passed\n"
           "  1  a board answered and a check failed\n"
           "  2  usage error\n"
           "  3  a board could not be reached or stopped answering\n"
           "  4  a file could not be read or written\n"
           "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP) after undoing what was started\n";
}
