/*
 * Loads modules through dlopen, binding every symbol at load time and keeping them out of the
 * global namespace; symbols come from dlsym.
 */
#include "platform/umodule.h"

#include <dlfcn.h>

void* OpenModule(const std::string& Path, std::string& Err) {
    void* H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!H) {
        const char* E = dlerror();
        Err = E ? E : "dlopen falhou";
    }
    return H;
}

void* ModuleSymbol(void* Module, const char* Name) {
    return Module ? dlsym(Module, Name) : nullptr;
}
