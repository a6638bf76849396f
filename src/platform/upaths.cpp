// Path helpers shared by every system.
#include "platform/upaths.h"

std::string KeepDamagedCopy(const std::string& Path, const std::string& Text, const std::string& Why) {
    const std::string Aside = AsideName(Path);
    if (Aside.empty() || ReplaceFileText(Aside, Text, 0600) != 0)
        return Why + ": " + Path + " (nao foi possivel guardar uma copia)";
    return Why + ": " + Path + " copiado para " + Aside;
}

std::string SetAsideNotice(const std::string& Path, const std::string& Why) {
    const std::string Aside = SetAsideFile(Path);
    if (Aside.empty()) return Why + ": " + Path + " (nao foi possivel guarda-lo a parte)";
    return Why + ": " + Path + " guardado como " + Aside;
}
