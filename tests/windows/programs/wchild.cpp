// A child program for the Windows process tests:
//   wchild echo          copies standard input to standard output, then exits with 3
//   wchild print A B     writes "out:A" to standard output and "err:B" to standard error
//   wchild env NAME      writes the value of NAME
//   wchild sleep         waits until it is killed
//   wchild host          starts "wchild sleep" as a helper, writes its id, then waits
#include "platform/upaths.h"
#include "platform/uprocess.h"
#include "platform/uwide_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

int main(int Argc, char** Argv) {
    const std::string Mode = Argc > 1 ? Argv[1] : "";
    if (Mode == "echo") {
        char Buf[4096];
        size_t N;
        while ((N = std::fread(Buf, 1, sizeof Buf, stdin)) > 0)
            std::fwrite(Buf, 1, N, stdout);
        return 3;
    }
    if (Mode == "print" && Argc > 3) {
        // The arguments as Windows gave them, in UTF-8.
        int N = 0;
        wchar_t** W = CommandLineToArgvW(GetCommandLineW(), &N);
        std::printf("out:%s", Narrow(W[2]).c_str());
        std::fprintf(stderr, "err:%s", Narrow(W[3]).c_str());
        return 0;
    }
    if (Mode == "env" && Argc > 2) {
        std::printf("%s", EnvText(Argv[2]).c_str());
        return 0;
    }
    if (Mode == "sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (Mode == "host") {
        TChildProcess Helper = TChildProcess::Start(ExePath(), {"sleep"}, {});
        std::printf("%ld\n", static_cast<long>(Helper.Pid()));
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    return 2;
}
