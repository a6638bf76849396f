// Loading a module (shared library) of the program at run time, for parts that
// need libraries the program must be able to run without.
#pragma once

#include <string>

// Opens the module at Path; nullptr with Err on failure. A module stays loaded
// until the program ends (the libraries it pulls in cannot be unloaded safely).
void* OpenModule(const std::string& Path, std::string& Err);
// A symbol of an open module; nullptr when it has none.
void* ModuleSymbol(void* Module, const char* Name);
