// send_ctrl_c MILLISECONDS REPORT_FOLDER TOOL
// Starts TOOL on this program's console, with its standard output and error
// going to the files "stdout" and "stderr" in REPORT_FOLDER. Once the tool's
// new image appears in the current folder, waits MILLISECONDS and sends
// Ctrl-C to every process on the console. Writes to "status" in
// REPORT_FOLDER whether Ctrl-C was sent before the tool ended, and the
// tool's exit status.

#include "new_image.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HANDLE createReport(const std::string& folder, const char* name)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    return CreateFileA((folder + "\\" + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// False when the tool ends before the event can be sent.
bool interruptWhileRunning(HANDLE tool, DWORD delayMs)
{
    if (!waitForNewImage("BIOSRom.bin", tool)) {
        return false;
    }
    Sleep(delayMs);
    return WaitForSingleObject(tool, 0) == WAIT_TIMEOUT && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: send_ctrl_c MILLISECONDS REPORT_FOLDER TOOL\n", stderr);
        return 2;
    }
    const std::string folder = argv[2];
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = createReport(folder, "stdout");
    startup.hStdError = createReport(folder, "stderr");
    std::string command = std::string("\"") + argv[3] + "\"";
    PROCESS_INFORMATION tool = {};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &tool) == 0) {
        std::fprintf(stderr, "cannot start %s: error %lu\n", argv[3], GetLastError());
        return 1;
    }
    // The event reaches this program too.
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = interruptWhileRunning(tool.hProcess, std::strtoul(argv[1], nullptr, 10));
    WaitForSingleObject(tool.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(tool.hProcess, &status);
    FILE* report = std::fopen((folder + "\\status").c_str(), "w");
    std::fprintf(report, "%s %lu\n", sent ? "sent" : "not sent", status);
    std::fclose(report);
    return 0;
}
