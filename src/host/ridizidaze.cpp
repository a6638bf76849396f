// Program entry: command line, data folder, then the host's main loop.
#include "base/utext.h"
#include "host/umain.h"
#include "platform/upaths.h"
#include "platform/usignals.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <glib.h>
#include <string>
#include <unistd.h>

namespace {
// Printed to stdout for --help and to stderr after every command-line error.
const char* CUsage =
    "uso: ridizidaze [--minimized | /minimized] [--headless] [--data-dir PASTA] [--port N]\n"
    "                [--listen ENDERECO]\n"
    "  --minimized, /minimized  inicia escondido na bandeja\n"
    "  --headless               sem janela: mostra o endereco da interface e serve ate SIGINT/SIGTERM\n"
    "  --data-dir PASTA         pasta de dados (perfil, playlists, logs)\n"
    "  --port N                 primeira porta do servidor de controle (padrao 18765, tenta N a N+10)\n"
    "  --listen ENDERECO        endereco IPv4 em que o servidor escuta (padrao 127.0.0.1); outro\n"
    "                           endereco exige o token de acesso em RIDIZIDAZE_TOKEN\n";

// Exit status 2 marks a command-line mistake; failures after parsing return 1.
int UsageError(const std::string& Msg) {
    std::fprintf(stderr, "ridizidaze: %s\n%s", Msg.c_str(), CUsage);
    return 2;
}

bool ParsePort(const std::string& S, int32_t& Port) {
    // At most five digits and nothing else, so atoi cannot overflow and signs, spaces or an empty
    // value are rejected.
    if (S.empty() || S.size() > 5 || S.find_first_not_of("0123456789") != std::string::npos) return false;
    int V = std::atoi(S.c_str());
    // The upper bound keeps the last port tried, V + CPortCount - 1, at or below 65535.
    if (V < 1 || V > 65535 - (TFormMain::CPortCount - 1)) return false;
    Port = V;
    return true;
}
} // namespace

int main(int argc, char** argv) {
    THostOptions Options;
    std::string DataDir;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        // Accepts both "--name=value" and "--name value". The second form consumes the next
        // argument by advancing I. A bare name given as the last argument matches neither form and
        // ends as an unknown option.
        auto Value = [&](const std::string& Name, std::string& Out) {
            if (A.rfind(Name + "=", 0) == 0) {
                Out = A.substr(Name.size() + 1);
                return true;
            }
            if (A == Name && I + 1 < argc) {
                Out = argv[++I];
                return true;
            }
            return false;
        };
        std::string V;
        if (SameText(A, "--minimized") || SameText(A, "/minimized")) {
            Options.StartMinimized = true;
        } else if (A == "--headless") {
            Options.Headless = true;
        } else if (A == "--help" || A == "-h") {
            std::fputs(CUsage, stdout);
            return 0;
        } else if (Value("--data-dir", V)) {
            // "--data-dir=" gives an empty value, which is refused here rather than left to mean
            // the default folder.
            if (V.empty()) return UsageError("--data-dir precisa de uma pasta");
            DataDir = V;
        } else if (Value("--port", V)) {
            // BasePort is written only when the whole value is valid.
            if (!ParsePort(V, Options.BasePort)) return UsageError("porta invalida: " + V);
        } else if (Value("--listen", V)) {
            in_addr A4{};
            // Only a dotted IPv4 address passes, and it is kept as the text given rather than
            // reformatted from A4.
            if (inet_pton(AF_INET, V.c_str(), &A4) != 1) return UsageError("endereco IPv4 invalido: " + V);
            Options.Listen.Address = V;
        } else {
            return UsageError("opcao desconhecida: " + A);
        }
    }
    if (!IsLoopbackAddress(Options.Listen.Address)) {
        // The token comes from the environment, never from the command line,
        // where every user of the machine could read it.
        const char* Token = std::getenv("RIDIZIDAZE_TOKEN");
        if (!Token || !*Token) {
            std::fprintf(stderr,
                         "ridizidaze: para escutar em %s defina um token de acesso na variavel de ambiente "
                         "RIDIZIDAZE_TOKEN.\n",
                         Options.Listen.Address.c_str());
            return 1;
        }
        // The checks run in order: missing or empty, then characters outside the allowed set, then
        // length, each with its own message.
        if (!IsValidAccessToken(Token)) {
            std::fprintf(stderr,
                         "ridizidaze: RIDIZIDAZE_TOKEN so pode ter letras, digitos e - . _ ~ + / =\n");
            return 1;
        }
        if (std::strlen(Token) < CMinTokenLength) {
            std::fprintf(
                stderr,
                "ridizidaze: RIDIZIDAZE_TOKEN curto demais: use pelo menos %zu caracteres (por exemplo "
                "head -c 24 /dev/urandom | base64).\n",
                CMinTokenLength);
            return 1;
        }
        Options.Listen.Token = Token;
    }

    try {
        IgnoreBrokenPipes();
        RaiseOpenFileLimit();
        g_set_prgname("ridizidaze");
        // An empty DataDir, when no --data-dir was given, leaves the choice of folder to
        // ChooseDataFolder.
        const std::string Dir = ChooseDataFolder(DataDir);
        if (!ForceDirectories(Dir)) {
            std::fprintf(stderr, "ridizidaze: nao foi possivel criar a pasta de dados %s\n", Dir.c_str());
            return 1;
        }
        // Set before the form is built, because its constructor uses DataFolder() for the
        // single-instance lock, the boot log and the history database.
        SetDataFolder(Dir);

        int Rc;
        bool Windowed;
        {
            TFormMain Form(Options);
            // False when another copy holds the data folder, the folder cannot be used or no token
            // could be had; the constructor has already said why.
            if (!Form.Created()) return 1;
            Rc = Form.Run();
            Windowed = Form.Windowed();
        }
        if (Windowed) {
            // Everything of ours has been shut down. The desktop libraries
            // leave threads of their own running (the web view's, the tray's
            // bus connection) that must not meet the process's exit handlers
            // and static destructors, so the program ends here.
            std::fflush(nullptr);
            _exit(Rc);
        }
        // Without a window, main returns normally, so exit handlers and static destructors run.
        return Rc;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "ridizidaze: %s\n", E.what());
        return 1;
    }
}
