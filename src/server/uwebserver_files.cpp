// Static files of the web UI.
#include "server/uwebserver.h"

#include "base/utext.h"
#include "platform/upaths.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

std::string MimeOf(const std::string& Ext) {
    const std::string E = LowerText(Ext);
    if (E == ".html") return "text/html; charset=utf-8";
    if (E == ".css") return "text/css; charset=utf-8";
    if (E == ".js") return "application/javascript; charset=utf-8";
    if (E == ".png") return "image/png";
    if (E == ".jpg" || E == ".jpeg") return "image/jpeg";
    if (E == ".svg") return "image/svg+xml";
    if (E == ".ico") return "image/x-icon";
    return "application/octet-stream";
}

namespace {
bool IsRegularFile(const fs::path& P) {
    std::error_code Ec;
    return fs::is_regular_file(P, Ec);
}

// Where Name (relative, "/"-separated, not decoded) really lies below Root:
// symbolic links are followed and ".." segments applied the way the system
// would when opening it. Empty when that place is outside Root.
fs::path ConfinedPath(const std::string& Root, const std::string& Name) {
    // Control bytes never name a UI file (and a NUL would cut the name short).
    for (unsigned char C : Name)
        if (C < 32 || C == 127) return {};
    std::error_code Ec;
    // Plain text concatenation: "/" + an absolute name must not replace Root.
    fs::path Full = fs::weakly_canonical(fs::path(Root + Name), Ec);
    if (Ec) return {};
    const std::string S = Full.string();
    if (S.size() <= Root.size() || S.compare(0, Root.size(), Root) != 0) return {};
    return Full;
}

std::string ReadWholeFile(const fs::path& P) {
    std::ifstream F(P, std::ios::binary);
    if (!F) throw std::runtime_error("nao foi possivel ler " + P.filename().string());
    std::string Data((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
    if (F.bad()) throw std::runtime_error("erro ao ler " + P.filename().string());
    return Data;
}
} // namespace

void TRuviaHttpServer::SetFolders(const std::string& UIDir, const std::string& ExeDir) {
    FUIDir = WithSlash(UIDir);
    FExeDir = WithSlash(ExeDir);
}

void TRuviaHttpServer::ServeFile(const std::string& RelPath, TWebResponse& AResponse) const {
    std::error_code Ec;
    fs::path RootPath = fs::weakly_canonical(fs::path(FUIDir), Ec);
    const std::string Root = Ec ? std::string() : WithSlash(RootPath.string());

    std::string Name = RelPath;
    if (Name.empty() || Name == "/")
        Name = "index.html";
    else if (Name[0] == '/')
        Name.erase(0, 1);

    fs::path Full;
    if (!Root.empty()) Full = ConfinedPath(Root, Name);
    bool Exists = !Full.empty() && IsRegularFile(Full);

    // The logo may also come with the program.
    if (!Exists) {
        size_t Slash = Name.find_last_of('/');
        std::string Last = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
        if (LowerText(Last) == "logo.png") {
            for (const char* Candidate : {"logo.png", "logo-ui.png"}) {
                fs::path P = fs::path(FExeDir + Candidate);
                if (IsRegularFile(P)) {
                    Full = P;
                    Exists = true;
                    break;
                }
            }
        }
    }

    if (!Exists) {
        AResponse.Status = 404;
        AResponse.ContentType = "text/plain";
        AResponse.Body = "404 not found: " + RelPath;
        return;
    }
    AResponse.Body = ReadWholeFile(Full);
    AResponse.Status = 200;
    // By the name asked for (a link's target may be named otherwise).
    AResponse.ContentType = MimeOf(fs::path(Name).extension().string());
}
