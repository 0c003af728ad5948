#include "platform.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ecrlinkd {

std::string OwnExecutable() {
    char path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string("ecrlinkd.exe");
}

namespace {

// Set by Ctrl-C, Ctrl-Break, the console closing, or a stop request of the service manager.
HANDLE StopEvent() {
    static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    SetEvent(StopEvent());
    // Closing the console ends the process when this returns: give the service time to stop.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void PrepareSignals() {
    StopEvent();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(StopEvent(), INFINITE); }

// COM1..COM256 are names in the DOS device space; \\.\COM10 is the same device as COM10.
bool PortPresent(const std::string& port) {
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    char target[1024];
    return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

// The child's stdout is read by a thread of its own: anonymous pipes cannot be waited on
// with a timeout, and the thread hands each chunk over as it arrives.
struct Child::Os {
    HANDLE Process = nullptr;
    HANDLE In = nullptr;   // we write its stdin
    HANDLE Out = nullptr;  // we read its stdout
    std::thread Reader;
    std::mutex Lock;
    std::condition_variable Arrived;
    std::string Received;
    bool Closed = false;

    void ReadUntilClosed() {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(Out, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> hold(Lock);
            Received.append(buf, n);
            Arrived.notify_all();
        }
        std::lock_guard<std::mutex> hold(Lock);
        Closed = true;
        Arrived.notify_all();
    }
};

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

std::unique_ptr<Child> Child::Start(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, ourIn = nullptr, ourOut = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &ourIn, &inherit, 0)) return nullptr;
    if (!CreatePipe(&ourOut, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(ourIn);
        return nullptr;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(ourIn, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ourOut, HANDLE_FLAG_INHERIT, 0);

    std::string commandLine = Quoted(program);
    for (const std::string& a : args) commandLine += " " + Quoted(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started) {
        CloseHandle(ourIn);
        CloseHandle(ourOut);
        return nullptr;
    }
    CloseHandle(info.hThread);
    std::unique_ptr<Child> child(new Child);
    child->pid_ = static_cast<long>(info.dwProcessId);
    child->os_ = std::make_unique<Os>();
    child->os_->Process = info.hProcess;
    child->os_->In = ourIn;
    child->os_->Out = ourOut;
    Os* os = child->os_.get();
    os->Reader = std::thread([os] { os->ReadUntilClosed(); });
    return child;
}

Child::~Child() {
    Kill();
    CloseInput();
    if (os_->Reader.joinable()) os_->Reader.join();  // the pipe broke when the child ended
    CloseHandle(os_->Out);
    CloseHandle(os_->Process);
}

bool Child::WriteLine(const std::string& line) {
    if (os_->In == nullptr) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(os_->In, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

Child::Read Child::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(os_->Lock);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pending_ += os_->Received;
        os_->Received.clear();
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            // The worker's stdout is in text mode: its lines end in CR LF.
            line = pending_.substr(0, end > 0 && pending_[end - 1] == '\r' ? end - 1 : end);
            pending_.erase(0, end + 1);
            return Read::Line;
        }
        if (os_->Closed) return Read::Closed;
        if (os_->Arrived.wait_until(hold, deadline) == std::cv_status::timeout && os_->Received.empty())
            return Read::Timeout;
    }
}

void Child::CloseInput() {
    if (os_->In != nullptr) CloseHandle(os_->In);
    os_->In = nullptr;
}

void Child::Stop(std::chrono::milliseconds grace) {
    CloseInput();
    if (!reaped_ && WaitForSingleObject(os_->Process, static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0) {
        reaped_ = true;
        return;
    }
    Kill();
}

void Child::Kill() {
    if (reaped_) return;
    TerminateProcess(os_->Process, 1);
    WaitForSingleObject(os_->Process, INFINITE);
    reaped_ = true;
}

bool InputClosedWithin(std::chrono::milliseconds wait) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(50);
    }
}

}  // namespace ecrlinkd
